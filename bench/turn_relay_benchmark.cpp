// What the TURN relay costs, against Debian's coturn in test-made network
// namespaces: two namespaces a and b joined by a veth pair, coturn in b on
// b's veth address.
//   allocation      one TURN allocation (Allocate with its 401 challenge), from a;
//   send_direct     one 1452-byte datagram through a direct UDP socket from a
//                   to a sink in b;
//   send_relayed    the same datagram through a relayed transport (a Send
//                   indication to coturn, which relays it to the sink);
//   iperf_direct    TCP throughput (iperf3, a to b) through two devices
//                   (TUN interfaces wg18, classic handshake) over the veth;
//   iperf_relayed   the same with both devices switched to the relay.
// Before its iperf3 run, each of the last two also pings b's overlay address
// from a (25 echoes 0.2 s apart, as the demo's pings are: each finds the
// threads on its way idle) and reports the median round trip, ping_ms.
// Sends report the sending thread's CPU time per datagram; the summary prints
// relayed / direct (target: at most 2). The iperf runs also give this
// process's CPU time (the devices' threads) per Gbit. Needs root; the machine
// is shared, so figures vary from run to run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/cpu_time.h"
#include "bench/run_summary.h"
#include "common/log.h"
#include "pq_glenwick/src/device/turn_relay.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/src/device_unix/turn_client_unix.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/turn_rig.h"

namespace {

namespace testing = glenwick::testing;
namespace device = glenwick::device;
using common::SocketAddress;

constexpr size_t kDatagram = 1452;
constexpr int kIperfSeconds = 5;
constexpr int kIperfPort = 5220;

testing::TunnelRig* rig = nullptr;
testing::Coturn* coturn = nullptr;

SocketAddress server() { return {rig->b.lan, coturn->settings().port}; }

void allocation(benchmark::State& state) {
  for (auto _ : state) {
    auto relayed = testing::allocate_relay(rig->a, coturn->settings(), server());
    if (!relayed) {
      state.SkipWithError(relayed.error().message.c_str());
      return;
    }
  }
}

// A UDP socket in b that nobody reads: datagrams beyond its buffer are
// dropped, which costs the sender nothing.
std::shared_ptr<glenwick::device_unix::DirectUdpSocket> sink() {
  return rig->b.ns.run([] { return *glenwick::device_unix::DirectUdpSocket::open({rig->b.lan, 0}); });
}

void send_direct(benchmark::State& state) {
  const auto to = sink();
  const auto from =
      rig->a.ns.run([] { return *glenwick::device_unix::DirectUdpSocket::open({rig->a.lan, 0}); });
  const std::vector<uint8_t> datagram(kDatagram, 0x5a);
  const SocketAddress destination = *to->local_address();
  for (auto _ : state) benchmark::DoNotOptimize(from->send_to(datagram, destination));
}

void send_relayed(benchmark::State& state) {
  const auto to = sink();
  const SocketAddress destination = *to->local_address();
  const auto record = device::TurnRelay::make();
  device::TurnRelay::set_username(*record, coturn->settings().user);
  device::TurnRelay::set_password(*record, coturn->settings().password);
  device::TurnRelay::set_server(*record, server());
  glenwick::device_unix::UnixTurnAllocator allocator;
  if (!rig->a.ns.run([&] { return device::TurnRelay::allocate_blocking(*record, allocator); })) {
    state.SkipWithError("allocation");
    return;
  }
  std::shared_ptr<device::RelayTransport> relay;
  {
    auto r = record->write();
    device::TurnAllocation a{std::move(r->runtime), std::move(r->client), r->relay_conn,
                             r->relayed_addr};
    relay = std::make_shared<device::RelayTransport>(std::move(a));
  }
  const std::vector<uint8_t> datagram(kDatagram, 0x5a);
  // The first send asks for the permission; wait (bounded) until it is there.
  std::vector<uint8_t> buffer(65535);
  bool through = false;
  for (int i = 0; i < 50 && !through; ++i) {
    (void)relay->send_to(datagram, destination);
    through = to->recv_from(buffer).has_value();
  }
  if (!through) {
    state.SkipWithError("nothing arrived through the relay");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(relay->send_to(datagram, destination));
  relay->close();
}

// One iperf3 TCP run from a to b's overlay address.
void iperf(benchmark::State& state) {
  testing::CommandResult served;
  std::thread server_thread([&] {
    served = rig->b.ns.exec(fmt::format("iperf3 -s -1 -p {} -B {}", kIperfPort, rig->b.overlay),
                            std::chrono::seconds(kIperfSeconds + 40));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu_before = bench::rusage_cpu().total();
  const auto t0 = std::chrono::steady_clock::now();
  const auto client = rig->a.ns.exec(
      fmt::format("iperf3 -c {} -p {} -t {} -J", rig->b.overlay, kIperfPort, kIperfSeconds),
      std::chrono::seconds(kIperfSeconds + 30));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::rusage_cpu().total() - cpu_before;
  server_thread.join();
  const auto json = nlohmann::json::parse(client.output, nullptr, false);
  if (client.status != 0 || json.is_discarded() || !json.contains("end")) {
    state.SkipWithError(("iperf3: " + client.output.substr(0, 300)).c_str());
    return;
  }
  const double bits_per_s = json["end"]["sum_received"]["bits_per_second"].get<double>();
  state.SetIterationTime(elapsed);
  state.counters["gbit_per_s"] = bits_per_s / 1e9;
  state.counters["engine_cpu_s_per_gbit"] = cpu / (bits_per_s * elapsed / 1e9);
}

// The median round trip (ms) of kPings echoes from a to b's overlay address;
// 0 when none came back.
constexpr int kPings = 25;
double ping_median_ms() {
  const auto r = rig->a.ns.exec(
      fmt::format("ping -n -c {} -i 0.2 -W 1 {}", kPings, rig->b.overlay),
      std::chrono::seconds(kPings + 30));
  std::vector<double> rtts;
  for (size_t at = r.output.find("time="); at != std::string::npos;
       at = r.output.find("time=", at + 5)) {
    rtts.push_back(std::strtod(r.output.c_str() + at + 5, nullptr));
  }
  if (rtts.empty()) return 0;
  std::sort(rtts.begin(), rtts.end());
  const size_t n = rtts.size();
  return n % 2 == 1 ? rtts[n / 2] : (rtts[n / 2 - 1] + rtts[n / 2]) / 2;
}

bool answers_ping() {
  return rig->a.ns.exec(fmt::format("ping -c 2 -W 5 -w 60 {}", rig->b.overlay),
                        std::chrono::seconds(90))
             .status == 0;
}

void iperf_direct(benchmark::State& state) {
  const testing::RigLink classic{glenwick::noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0},
                                 std::nullopt};
  if (!rig->connect(classic) || !answers_ping()) {
    state.SkipWithError("tunnel set-up");
    return;
  }
  const double ping_ms = ping_median_ms();
  for (auto _ : state) iperf(state);
  state.counters["ping_ms"] = ping_ms;
}

void iperf_relayed(benchmark::State& state) {
  const auto a_relayed = testing::allocate_relay(rig->a, coturn->settings(), server());
  const auto b_relayed = testing::allocate_relay(rig->b, coturn->settings(), server());
  if (!a_relayed || !b_relayed || testing::relay_to(rig->a, rig->b, *b_relayed) ||
      testing::relay_to(rig->b, rig->a, *a_relayed) || !answers_ping()) {
    state.SkipWithError("relay set-up");
    return;
  }
  const double ping_ms = ping_median_ms();
  for (auto _ : state) iperf(state);
  state.counters["ping_ms"] = ping_ms;
}
}  // namespace

int main(int argc, char** argv) {
  if (!testing::TestNamespace::available()) {
    std::printf("turn_relay_benchmark needs root (network namespaces); skipped\n");
    return 0;
  }
  common::log::set_max_level(common::log::Level::Warn);
  testing::TunnelRig the_rig("b20");
  rig = &the_rig;
  testing::CoturnSettings settings;
  settings.listen_ips = {the_rig.b.lan.to_string()};
  settings.relay_ip = the_rig.b.lan.to_string();
  testing::Coturn the_coturn(the_rig.b.ns, settings);
  if (!the_coturn.start()) {
    std::printf("coturn did not start\n");
    return 1;
  }
  coturn = &the_coturn;
  // The devices (the allocation goes into a's TURN record).
  if (!the_rig.open(the_rig.a) || !the_rig.open(the_rig.b)) {
    std::printf("the devices did not open\n");
    return 1;
  }

  benchmark::RegisterBenchmark("allocation", allocation)
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("send_direct", send_direct);
  benchmark::RegisterBenchmark("send_relayed", send_relayed);
  using Run = void (*)(benchmark::State&);
  const std::pair<const char*, Run> iperf_runs[] = {{"iperf_direct", iperf_direct},
                                                   {"iperf_relayed", iperf_relayed}};
  for (const auto& [name, fn] : iperf_runs) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  std::printf("\nallocation: %.1f ms\n", summary.get("allocation", "real_s") * 1e3);
  const double direct = summary.get("send_direct", "cpu_s");
  const double relayed = summary.get("send_relayed", "cpu_s");
  if (direct > 0 && relayed > 0) {
    std::printf("CPU per %zu-byte datagram: relayed %.0f ns / direct %.0f ns = %.2f (target <= 2)\n",
                kDatagram, relayed * 1e9, direct * 1e9, relayed / direct);
  }
  const double direct_gbps = summary.get("iperf_direct", "gbit_per_s");
  const double relayed_gbps = summary.get("iperf_relayed", "gbit_per_s");
  if (direct_gbps > 0 && relayed_gbps > 0) {
    std::printf("iperf3: relayed %.3f Gbit/s, direct %.3f Gbit/s: time per Gbit relayed / "
                "direct = %.2f; engine CPU s/Gbit: relayed %.2f, direct %.2f\n",
                relayed_gbps, direct_gbps, direct_gbps / relayed_gbps,
                summary.get("iperf_relayed", "engine_cpu_s_per_gbit"),
                summary.get("iperf_direct", "engine_cpu_s_per_gbit"));
  }
  const double direct_ping = summary.get("iperf_direct", "ping_ms");
  const double relayed_ping = summary.get("iperf_relayed", "ping_ms");
  if (direct_ping > 0 && relayed_ping > 0) {
    std::printf("ping a->b median: relayed %.3f ms / direct %.3f ms = %.2f (target <= 2)\n",
                relayed_ping, direct_ping, relayed_ping / direct_ping);
  }
  rig->a.handle.reset();
  rig->b.handle.reset();
  benchmark::Shutdown();
  return 0;
}
