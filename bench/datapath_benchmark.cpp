// The data path end to end: two devices in one process, each on a UDP socket
// on 127.0.0.1 with its real receive thread; the benchmark plays a's interface
// handler and sends 1420-byte IP packets to b, whose interface counts them.
// Besides packets per second it splits the CPU spent per packet into
//   crypto  one ChaCha20-Poly1305 seal and one open of 1420 bytes (measured
//           alone, the same functions chacha20poly1305_benchmark calls);
//   kernel  one sendto and one recvfrom of the 1452-byte datagram on loopback
//           (measured alone on two bare sockets);
//   engine  the rest: the tunnel's and the device's own work around them.
// and prints engine / crypto at the end (target: at most 0.5).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/random.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace crypto = glenwick::crypto;
namespace testing = glenwick::device::testing;
using glenwick::device_unix::DirectUdpSocket;

constexpr size_t kPacket = 1420;
constexpr size_t kDatagram = kPacket + 32;  // data message header and tag
constexpr uint64_t kBatch = 64;             // packets per benchmark iteration
constexpr uint64_t kMaxInFlight = 48;       // keeps b's socket buffer from overflowing

double cpu_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

void crypto_seal_open(benchmark::State& st) {
  std::array<uint8_t, 32> key{};
  std::vector<uint8_t> packet(kPacket), sealed(kPacket + 16), opened(kPacket);
  common::DeterministicRandom random(3);
  random.fill(key);
  random.fill(packet);
  uint64_t counter = 0;
  for (auto _ : st) {
    crypto::aead_chacha20_seal(sealed, key, counter, packet, {});
    auto r = crypto::aead_chacha20_open(opened, key, counter, sealed, {});
    if (!r) st.SkipWithError("open failed");
    ++counter;
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * kPacket));
}

void kernel_udp(benchmark::State& st) {
  const auto any = *common::SocketAddress::parse("127.0.0.1:0");
  const auto from = *DirectUdpSocket::open(any);
  const auto to = *DirectUdpSocket::open(any);
  const auto to_at = *to->local_address();
  std::vector<uint8_t> datagram(kDatagram, 4), buffer(65535);
  for (auto _ : st) {
    from->send_to(datagram, to_at);
    if (!to->recv_from(buffer)) st.SkipWithError("datagram lost");
  }
}

void data_path(benchmark::State& st) {
  common::log::set_max_level(common::log::Level::Warn);
  testing::LoopbackDevices net(/*keep_packets=*/false);
  net.connect({glenwick::noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0}, false, std::nullopt});
  const std::vector<uint8_t> packet = glenwick::noise::testing::ip_packet(1, kPacket);
  // The handshake, and b's first packet, before the clock runs.
  net.send(net.a, net.b, packet);
  if (!testing::wait_until([&] { return net.b.tun->count() == 1; })) {
    st.SkipWithError("no handshake");
    return;
  }
  clockid_t receiver_clock{};
  pthread_getcpuclockid(net.b.receiver.native_handle(), &receiver_clock);

  uint64_t sent = 1;
  double send_cpu = 0;
  const double receive_start = cpu_ns(receiver_clock);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    const double t0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    for (uint64_t i = 0; i < kBatch; ++i) net.send(net.a, net.b, packet);
    send_cpu += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
    sent += kBatch;
    const bool caught_up = testing::wait_until([&] {
      if (sent - net.b.tun->count() <= kMaxInFlight) return true;
      std::this_thread::yield();
      return sent - net.b.tun->count() <= kMaxInFlight;
    });
    if (!caught_up) st.SkipWithError("packets lost");
  }
  if (!testing::wait_until([&] { return net.b.tun->count() == sent; })) {
    st.SkipWithError("packets lost");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double receive_cpu = cpu_ns(receiver_clock) - receive_start;
  const double packets = double(sent - 1);
  st.counters["pps"] = packets / seconds;
  st.counters["send_ns"] = send_cpu / packets;
  st.counters["receive_ns"] = receive_cpu / packets;
  st.counters["cpu_ns"] = (send_cpu + receive_cpu) / packets;
  st.SetItemsProcessed(int64_t(packets));
}

// Console output plus each run's per-packet figure for the summary.
class SplitReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_name.function_name == "data_path") {
        for (const char* c : {"pps", "send_ns", "receive_ns", "cpu_ns"}) {
          figures_[c] = r.counters.at(c).value;
        }
      } else if (r.iterations > 0) {
        figures_[r.run_name.function_name] = r.GetAdjustedCPUTime();  // ns per iteration
      }
    }
  }
  double get(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("crypto_seal_open", crypto_seal_open);
  benchmark::RegisterBenchmark("kernel_udp", kernel_udp);
  benchmark::RegisterBenchmark("data_path", data_path)->UseRealTime()->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  SplitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double crypto_ns = reporter.get("crypto_seal_open");
  const double kernel_ns = reporter.get("kernel_udp");
  const double total_ns = reporter.get("cpu_ns");
  if (crypto_ns > 0 && kernel_ns > 0 && total_ns > 0) {
    const double engine_ns = total_ns - crypto_ns - kernel_ns;
    std::printf("\n1420-byte packets, a -> b over loopback: %.0f packets/s\n", reporter.get("pps"));
    std::printf("CPU per packet: %.0f ns (send %.0f, receive %.0f)\n", total_ns,
                reporter.get("send_ns"), reporter.get("receive_ns"));
    std::printf("  crypto (seal + open)   %7.0f ns\n", crypto_ns);
    std::printf("  kernel (sendto + recv) %7.0f ns\n", kernel_ns);
    std::printf("  engine (the rest)      %7.0f ns = %.2f x crypto (target <= 0.50)\n", engine_ns,
                engine_ns / crypto_ns);
  }
  benchmark::Shutdown();
  return 0;
}
