// Throughput through the tunnel against the bare link it runs on. Two
// test-made network namespaces joined by a veth pair; iperf3 sends from the
// first to the second, over four links:
//   veth            over the veth, offloads on (TSO/GSO/GRO: 64 KiB segments);
//   veth_no_offload over the veth with `ethtool -K tso off gso off gro off`,
//                   so the kernel handles one MTU-sized packet at a time;
//   tunnel          through two devices (TUN interfaces wg18, MTU 1420,
//                   classic handshake) over the same veth (offloads off), with
//                   the device's fast paths (TUN offloads, UDP GSO/GRO,
//                   batched sends, bursts sealed and opened on several cores);
//   tunnel_plain    the same with DeviceConfig::offloads off: the path an
//                   older kernel gets (and what every device did before).
// and three kinds of traffic: TCP with 1 and 4 streams, and UDP at iperf3's
// full rate (the rate received and the loss) in 1400-byte IP datagrams (1372
// bytes of payload), which fit the tunnel's MTU of 1420 whole; through
// the tunnels also UDP again at the rate the first UDP run received
// (udp_at_rate: the loss there); and the lone packet: the median round trip
// of 40 pings 50 ms apart (ping), whose tunnel figure less the veth's is what
// the tunnel adds. Three rounds, each over every link.
// For each: throughput, the machine's CPU time (/proc/stat, every core, both
// directions) per Gbit transferred, this process's (the two devices': the
// engine) per Gbit, and per packet (packets counted on the veth, both
// directions); through the tunnels the devices' system calls per packet
// (perf stat's raw_syscalls:sys_enter on this process, when perf is there).
// The summary prints the medians of the rounds, each round's tunnel ratios and
// the targets. Needs root; the machine is shared, so figures vary from run to
// run: compare ratios within one run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/run_summary.h"
#include "common/log.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"

namespace {

namespace testing = glenwick::testing;

constexpr int kSeconds = 5;
constexpr int kRounds = 3;
constexpr int kPort = 5218;
// UDP payload bytes: with the UDP and IPv4 headers a 1400-byte packet, which
// the tunnel (MTU 1420) carries without IP fragments.
constexpr int kUdpPayload = 1372;

struct CpuSnapshot {
  double busy_s = 0;      // machine, all cores
  double process_s = 0;   // this process (the devices' threads), user + system
  double children_s = 0;  // finished child processes (the two iperf3), user + system
  uint64_t packets = 0;   // on the first end's veth, sent and received
};

double machine_busy_seconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return double(user + nice + system + irq + softirq + steal) / double(::sysconf(_SC_CLK_TCK));
}

double rusage_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

uint64_t veth_packets(const testing::RigEnd& end) {
  const auto r =
      testing::run_command(fmt::format("ip -n {} -s -j link show {}", end.ns.name(), end.veth));
  const auto json = nlohmann::json::parse(r.output, nullptr, false);
  if (json.is_discarded() || !json.is_array() || json.empty()) return 0;
  const auto& stats = json[0]["stats64"];
  return stats["rx"]["packets"].get<uint64_t>() + stats["tx"]["packets"].get<uint64_t>();
}

CpuSnapshot snapshot(const testing::RigEnd& end) {
  return {machine_busy_seconds(), rusage_seconds(RUSAGE_SELF), rusage_seconds(RUSAGE_CHILDREN),
          veth_packets(end)};
}

enum class Traffic : uint8_t { Tcp1, Tcp4, Udp, UdpAtRate, Ping };

const char* traffic_name(Traffic t) {
  switch (t) {
    case Traffic::Tcp1: return "tcp1";
    case Traffic::Tcp4: return "tcp4";
    case Traffic::Udp: return "udp";
    case Traffic::UdpAtRate: return "udp_at_rate";
    case Traffic::Ping: return "ping";
  }
  return "";
}

// The rate the last full-rate UDP run through each tunnel received, bit/s.
std::map<std::string, double> udp_rate;

bool perf_available() {
  static const bool available = testing::run_command("perf --version").status == 0;
  return available;
}

// raw_syscalls:sys_enter of this process while `seconds` pass; -1 without perf.
double count_syscalls(int seconds) {
  if (!perf_available()) return -1;
  const auto r = testing::run_command(fmt::format(
      "perf stat -x, -e raw_syscalls:sys_enter -p {} -- sleep {} 2>&1", ::getpid(), seconds));
  const auto comma = r.output.find(',');
  if (comma == std::string::npos) return -1;
  return std::strtod(r.output.substr(0, comma).c_str(), nullptr);
}

// One iperf3 run from rig.a to `server` (an address in rig.b); sets the
// state's counters. False (with the state's error) on failure.
bool iperf(benchmark::State& state, testing::TunnelRig& rig, const std::string& server,
           Traffic traffic, const std::string& link, bool tunnel) {
  // The server serves one test and ends; as our child its CPU time counts.
  testing::CommandResult served;
  std::thread server_thread([&] {
    served = rig.b.ns.exec(fmt::format("iperf3 -s -1 -p {} -B {}", kPort, server),
                           std::chrono::seconds(kSeconds + 40));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string options;
  switch (traffic) {
    case Traffic::Tcp1:
    case Traffic::Ping: break;  // ping() measures that one
    case Traffic::Tcp4: options = "-P 4"; break;
    case Traffic::Udp: options = fmt::format("-u -l {} -b 0", kUdpPayload); break;
    case Traffic::UdpAtRate:
      options = fmt::format("-u -l {} -b {:.0f}", kUdpPayload, udp_rate[link]);
      break;
  }
  const CpuSnapshot before = snapshot(rig.a);
  const auto t0 = std::chrono::steady_clock::now();
  double syscalls = -1;
  std::thread counter;
  if (tunnel) counter = std::thread([&] { syscalls = count_syscalls(kSeconds - 1); });
  const auto client = rig.a.ns.exec(
      fmt::format("iperf3 -c {} -p {} -t {} {} -J", server, kPort, kSeconds, options),
      std::chrono::seconds(kSeconds + 30));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (counter.joinable()) counter.join();
  server_thread.join();
  const CpuSnapshot after = snapshot(rig.a);

  // iperf3 may warn before its JSON (a UDP datagram larger than the MSS).
  const size_t brace = client.output.find('{');
  const auto json = nlohmann::json::parse(
      brace == std::string::npos ? std::string() : client.output.substr(brace), nullptr, false);
  if (client.status != 0 || json.is_discarded() || !json.contains("end")) {
    state.SkipWithError(("iperf3 client: " + client.output.substr(0, 400) + " server: " +
                         served.output.substr(0, 200))
                            .c_str());
    return false;
  }
  const auto& end = json["end"];
  const auto& received = end.contains("sum_received") ? end["sum_received"] : end["sum"];
  const double bits_per_s = received["bits_per_second"].get<double>();
  double lost_percent = 0;
  if (traffic == Traffic::Udp || traffic == Traffic::UdpAtRate) {
    const auto& sum = end.contains("sum") ? end["sum"] : received;
    if (sum.contains("lost_percent")) lost_percent = sum["lost_percent"].get<double>();
    if (traffic == Traffic::Udp) udp_rate[link] = bits_per_s;
  }
  const double gbit = bits_per_s * elapsed / 1e9;
  const double packets = double(after.packets - before.packets);
  const double busy = after.busy_s - before.busy_s;
  const double own = after.process_s - before.process_s;
  state.SetIterationTime(elapsed);
  state.counters["gbit_per_s"] = bits_per_s / 1e9;
  state.counters["lost_percent"] = lost_percent;
  state.counters["cpu_s_per_gbit"] = busy / gbit;
  state.counters["engine_s_per_gbit"] = own / gbit;
  state.counters["packets"] = packets;
  state.counters["cpu_ns_per_packet"] = busy * 1e9 / packets;
  state.counters["engine_ns_per_packet"] = own * 1e9 / packets;
  // perf counted for kSeconds - 1 of the run: scale the packets to match.
  state.counters["syscalls_per_packet"] =
      syscalls < 0 || packets <= 0 ? -1 : syscalls / (packets * (kSeconds - 1) / elapsed);
  return true;
}

bool set_offloads(testing::TunnelRig& rig, bool on) {
  const char* mode = on ? "on" : "off";
  for (const testing::RigEnd* end : {&rig.a, &rig.b}) {
    const auto r = end->ns.exec(
        fmt::format("ethtool -K {} tso {} gso {} gro {} tx-udp-segmentation {}", end->veth, mode,
                    mode, mode, mode));
    if (r.status != 0) return false;
  }
  return true;
}

testing::TunnelRig* rig = nullptr;

// Makes `link` the current one: the veth's offloads, the devices (re)opened
// with or without theirs. False (with the state's error) on failure.
bool use_link(benchmark::State& state, const std::string& link) {
  static std::string current;
  if (link == current) return true;
  current.clear();
  const bool veth_offloads = link == "veth";
  if (!set_offloads(*rig, veth_offloads)) {
    state.SkipWithError("ethtool");
    return false;
  }
  if (link == "tunnel" || link == "tunnel_plain") {
    const testing::RigLink classic{glenwick::noise::HandshakeMethod::ClassicWireGuard,
                                   {3, 7, 0}, std::nullopt};
    rig->offloads = link == "tunnel";
    if (!rig->open(rig->a) || !rig->open(rig->b) || !rig->connect(classic)) {
      state.SkipWithError("tunnel set-up");
      return false;
    }
    const auto ping = rig->a.ns.exec("ping -c 2 -W 5 " + rig->b.overlay.to_string());
    if (ping.status != 0) {
      state.SkipWithError("no answer through the tunnel");
      return false;
    }
  }
  current = link;
  return true;
}

// The lone packet: kPings pings, one every 50 ms, from rig.a to `server`;
// sets rtt_ms to their median round-trip time.
constexpr int kPings = 40;
bool ping(benchmark::State& state, const std::string& server) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = rig->a.ns.exec(fmt::format("ping -c {} -i 0.05 -W 2 {}", kPings, server),
                                std::chrono::seconds(30));
  std::vector<double> rtts;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("time=");
    if (at != std::string::npos) rtts.push_back(std::strtod(line.c_str() + at + 5, nullptr));
  }
  if (rtts.size() < kPings / 2) {
    state.SkipWithError(("ping: " + r.output.substr(0, 400)).c_str());
    return false;
  }
  std::sort(rtts.begin(), rtts.end());
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  state.counters["rtt_ms"] = rtts[rtts.size() / 2];
  return true;
}

void run(benchmark::State& state, const std::string& link, Traffic traffic) {
  for (auto _ : state) {
    if (!use_link(state, link)) return;
    const bool tunnel = link.rfind("tunnel", 0) == 0;
    const std::string server = tunnel ? rig->b.overlay.to_string() : rig->b.lan.to_string();
    if (traffic == Traffic::Ping) {
      if (!ping(state, server)) return;
      continue;
    }
    if (!iperf(state, *rig, server, traffic, link, tunnel)) return;
  }
}

const char* const kLinks[] = {"veth", "veth_no_offload", "tunnel", "tunnel_plain"};
const Traffic kTraffic[] = {Traffic::Tcp1, Traffic::Tcp4, Traffic::Udp, Traffic::UdpAtRate,
                            Traffic::Ping};

std::string run_name(int round, const std::string& link, Traffic t) {
  return fmt::format("{}/{}/round{}", traffic_name(t), link, round);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!testing::TestNamespace::available()) {
    std::printf("tunnel_iperf_benchmark needs root (network namespaces); skipped\n");
    return 0;
  }
  common::log::set_max_level(common::log::Level::Warn);
  testing::TunnelRig the_rig("bench");
  rig = &the_rig;
  for (int round = 1; round <= kRounds; ++round) {
    for (const char* link : kLinks) {
      for (const Traffic t : kTraffic) {
        const bool tunnel = std::string(link).rfind("tunnel", 0) == 0;
        if (t == Traffic::UdpAtRate && !tunnel) continue;
        benchmark::RegisterBenchmark(run_name(round, link, t).c_str(),
                                     [link = std::string(link), t](benchmark::State& state) {
                                       run(state, link, t);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  const auto figure = [&](const std::string& link, Traffic t, const char* name) {
    std::vector<double> v;
    for (int round = 1; round <= kRounds; ++round) {
      v.push_back(summary.get(run_name(round, link, t), name));
    }
    return v;
  };
  std::printf("\nMedians of %d rounds (%d s each):\n", kRounds, kSeconds);
  std::printf("%-12s %-16s %8s %7s %11s %14s %13s %16s %9s\n", "traffic", "link", "Gbit/s",
              "lost %", "CPU s/Gbit", "engine s/Gbit", "CPU ns/pkt", "engine ns/pkt",
              "sys/pkt");
  for (const Traffic t : kTraffic) {
    if (t == Traffic::Ping) continue;
    for (const char* link : kLinks) {
      const bool tunnel = std::string(link).rfind("tunnel", 0) == 0;
      if (t == Traffic::UdpAtRate && !tunnel) continue;
      std::printf("%-12s %-16s %8.2f %7.2f %11.3f %14.3f %13.0f %16.0f %9.2f\n",
                  traffic_name(t), link, median(figure(link, t, "gbit_per_s")),
                  median(figure(link, t, "lost_percent")),
                  median(figure(link, t, "cpu_s_per_gbit")),
                  median(figure(link, t, "engine_s_per_gbit")),
                  median(figure(link, t, "cpu_ns_per_packet")),
                  median(figure(link, t, "engine_ns_per_packet")),
                  tunnel ? median(figure(link, t, "syscalls_per_packet")) : 0.0);
    }
  }
  std::printf("(CPU: the whole machine, /proc/stat; engine: this process, whose threads are\n"
              " the two devices'; packets: on the first veth, both directions; sys/pkt: the\n"
              " devices' system calls per packet, perf stat, -1 without perf)\n\n");
  std::printf("Per round, tunnel against veth without offloads (and the single stream):\n");
  for (const char* tunnel : {"tunnel", "tunnel_plain"}) {
    for (int round = 1; round <= kRounds; ++round) {
      const auto g = [&](const std::string& link, Traffic t) {
        return summary.get(run_name(round, link, t), "gbit_per_s");
      };
      const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf(
          "%-13s round %d: TCP 1 %.2f (target >= 0.7), TCP 4 / TCP 1 %.2f (target >= 1.5), "
          "UDP %.2f (target >= 1.0) lost %.2f %% at %.2f Gbit/s (target < 1 %%), "
          "engine s/Gbit TCP 1 %.2f (target <= 0.5), sys/pkt TCP 1 %.2f, "
          "ping adds %.3f ms (target <= 0.40)\n",
          tunnel, round, ratio(g(tunnel, Traffic::Tcp1), g("veth_no_offload", Traffic::Tcp1)),
          ratio(g(tunnel, Traffic::Tcp4), g(tunnel, Traffic::Tcp1)),
          ratio(g(tunnel, Traffic::Udp), g("veth_no_offload", Traffic::Udp)),
          summary.get(run_name(round, tunnel, Traffic::UdpAtRate), "lost_percent"),
          g(tunnel, Traffic::UdpAtRate),
          summary.get(run_name(round, tunnel, Traffic::Tcp1), "engine_s_per_gbit"),
          summary.get(run_name(round, tunnel, Traffic::Tcp1), "syscalls_per_packet"),
          summary.get(run_name(round, tunnel, Traffic::Ping), "rtt_ms") -
              summary.get(run_name(round, "veth_no_offload", Traffic::Ping), "rtt_ms"));
    }
  }
  benchmark::Shutdown();
  return 0;
}
