// The data path end to end: two devices in one process, each on a UDP socket
// on 127.0.0.1 with its real receive thread; the benchmark plays a's interface
// handler and sends 1420-byte IP packets to b, whose interface counts them.
// Besides packets per second it splits the process's CPU time per packet
// (getrusage over the timed part, every thread) into
//   kernel  system time: the UDP send and receive, thread wake-ups;
//   crypto  one ChaCha20-Poly1305 seal and one open of 1420 bytes (measured
//           alone, the same functions chacha20poly1305_benchmark calls);
//   engine  the rest of the user time: the tunnel's and the device's own work
//           around the crypto (and this benchmark's few instructions per batch);
// and prints engine / crypto at the end (target: at most 0.5). kernel_udp
// shows what a bare sendto + recvfrom of the same datagram costs, for scale.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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
// Packets per benchmark iteration, and how many may still be on their way
// before the next batch: together well inside b's default socket buffer.
constexpr uint64_t kBatch = 32;
constexpr uint64_t kMaxInFlight = 16;

struct CpuTimes {
  double user_ns = 0;
  double system_ns = 0;
};

// The process's user and system time so far, all threads.
CpuTimes process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ns = [](const timeval& t) { return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3; };
  return {ns(u.ru_utime), ns(u.ru_stime)};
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
  uint64_t sent = 1;
  const CpuTimes cpu_start = process_cpu();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    for (uint64_t i = 0; i < kBatch; ++i) net.send(net.a, net.b, packet);
    sent += kBatch;
    // Sleep (not spin) while b catches up: waiting must not count as CPU.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent - net.b.tun->count() > kMaxInFlight) {
      if (std::chrono::steady_clock::now() > give_up) {
        st.SkipWithError("packets lost");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  if (!testing::wait_until([&] { return net.b.tun->count() == sent; })) {
    st.SkipWithError("packets lost");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CpuTimes cpu_end = process_cpu();
  const double packets = double(sent - 1);
  st.counters["pps"] = packets / seconds;
  st.counters["user_ns"] = (cpu_end.user_ns - cpu_start.user_ns) / packets;
  st.counters["system_ns"] = (cpu_end.system_ns - cpu_start.system_ns) / packets;
  st.SetItemsProcessed(int64_t(packets));
}

// Console output plus each run's per-packet figure for the summary.
class SplitReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_name.function_name == "data_path") {
        for (const char* c : {"pps", "user_ns", "system_ns"}) {
          const auto it = r.counters.find(c);
          if (it != r.counters.end()) figures_[c] = it->second.value;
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
  const double kernel_udp_ns = reporter.get("kernel_udp");
  const double user_ns = reporter.get("user_ns");
  const double system_ns = reporter.get("system_ns");
  if (crypto_ns > 0 && user_ns > 0) {
    const double engine_ns = user_ns - crypto_ns;
    std::printf("\n1420-byte packets, a -> b over loopback: %.0f packets/s\n", reporter.get("pps"));
    std::printf("CPU per packet: %.0f ns\n", user_ns + system_ns);
    std::printf("  kernel (system time)   %7.0f ns (bare sendto + recvfrom: %.0f ns)\n", system_ns,
                kernel_udp_ns);
    std::printf("  crypto (seal + open)   %7.0f ns\n", crypto_ns);
    std::printf("  engine (rest of user)  %7.0f ns = %.2f x crypto (target <= 0.50)\n", engine_ns,
                engine_ns / crypto_ns);
  }
  benchmark::Shutdown();
  return 0;
}
