// TCP throughput through the tunnel against the bare link it runs on. Two
// test-made network namespaces joined by a veth pair; iperf3 sends from the
// first to the second:
//   veth           over the veth, offloads on (TSO/GSO/GRO: 64 KiB segments);
//   veth_no_offload over the veth with `ethtool -K tso off gso off gro off`,
//                  so the kernel handles one MTU-sized packet at a time, as
//                  the tunnel must;
//   tunnel         through two devices (TUN interfaces wg18, MTU 1420,
//                  classic handshake) over the same veth (offloads off).
// For each: throughput, the machine's CPU time (/proc/stat, every core, both
// directions) per Gbit transferred, and per packet (packets counted on the
// veth, both directions), also counting only the processes involved (this
// process, whose threads are the devices', and the two iperf3: getrusage),
// since the machine's total includes whatever else runs on it; and the
// engine's own share (this process). The summary prints
// the tunnel's ratio to each veth figure (target: at least 0.8 of veth with
// offloads off). Needs root; the machine is shared, so figures vary from run
// to run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

constexpr int kSeconds = 8;
constexpr int kPort = 5218;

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

// One iperf3 run from rig.a to `server` (an address in rig.b); sets the
// state's counters. False (with the state's error) on failure.
bool iperf(benchmark::State& state, testing::TunnelRig& rig, const std::string& server) {
  // The server serves one test and ends; as our child its CPU time counts.
  testing::CommandResult served;
  std::thread server_thread([&] {
    served = rig.b.ns.exec(fmt::format("iperf3 -s -1 -p {} -B {}", kPort, server),
                           std::chrono::seconds(kSeconds + 40));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const CpuSnapshot before = snapshot(rig.a);
  const auto t0 = std::chrono::steady_clock::now();
  const auto client = rig.a.ns.exec(
      fmt::format("iperf3 -c {} -p {} -t {} -J", server, kPort, kSeconds),
      std::chrono::seconds(kSeconds + 30));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server_thread.join();
  const CpuSnapshot after = snapshot(rig.a);

  const auto json = nlohmann::json::parse(client.output, nullptr, false);
  if (client.status != 0 || json.is_discarded() || !json.contains("end")) {
    state.SkipWithError(("iperf3 client: " + client.output.substr(0, 400) + " server: " +
                         served.output.substr(0, 200))
                            .c_str());
    return false;
  }
  const double bits_per_s = json["end"]["sum_received"]["bits_per_second"].get<double>();
  const double gbit = bits_per_s * elapsed / 1e9;
  const double packets = double(after.packets - before.packets);
  const double busy = after.busy_s - before.busy_s;
  const double own = after.process_s - before.process_s;
  const double processes = own + after.children_s - before.children_s;
  state.SetIterationTime(elapsed);
  state.counters["gbit_per_s"] = bits_per_s / 1e9;
  state.counters["cpu_s_per_gbit"] = busy / gbit;
  state.counters["processes_s_per_gbit"] = processes / gbit;
  state.counters["packets"] = packets;
  state.counters["cpu_ns_per_packet"] = busy * 1e9 / packets;
  state.counters["processes_ns_per_packet"] = processes * 1e9 / packets;
  state.counters["engine_ns_per_packet"] = own * 1e9 / packets;
  return true;
}

bool set_offloads(testing::TunnelRig& rig, bool on) {
  const char* mode = on ? "on" : "off";
  for (const testing::RigEnd* end : {&rig.a, &rig.b}) {
    const auto r = end->ns.exec(
        fmt::format("ethtool -K {} tso {} gso {} gro {}", end->veth, mode, mode, mode));
    if (r.status != 0) return false;
  }
  return true;
}

testing::TunnelRig* rig = nullptr;

void veth(benchmark::State& state) {
  for (auto _ : state) {
    if (!set_offloads(*rig, true)) state.SkipWithError("ethtool");
    if (!iperf(state, *rig, rig->b.lan.to_string())) return;
  }
}

void veth_no_offload(benchmark::State& state) {
  for (auto _ : state) {
    if (!set_offloads(*rig, false)) state.SkipWithError("ethtool");
    if (!iperf(state, *rig, rig->b.lan.to_string())) return;
  }
}

void tunnel(benchmark::State& state) {
  const testing::RigLink classic{glenwick::noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0},
                                 std::nullopt};
  if (!set_offloads(*rig, false) || !rig->open(rig->a) || !rig->open(rig->b) ||
      !rig->connect(classic)) {
    state.SkipWithError("tunnel set-up");
    return;
  }
  const auto ping = rig->a.ns.exec("ping -c 2 -W 5 " + rig->b.overlay.to_string());
  if (ping.status != 0) {
    state.SkipWithError("no answer through the tunnel");
    return;
  }
  for (auto _ : state) {
    if (!iperf(state, *rig, rig->b.overlay.to_string())) return;
  }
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
  using Run = void (*)(benchmark::State&);
  const std::pair<const char*, Run> runs[] = {
      {"veth", veth}, {"veth_no_offload", veth_no_offload}, {"tunnel", tunnel}};
  for (const auto& [name, fn] : runs) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  std::printf("\n%-16s %8s %12s %14s %14s %16s %16s\n", "", "Gbit/s", "CPU s/Gbit",
              "procs s/Gbit", "CPU ns/packet", "procs ns/packet", "engine ns/packet");
  for (const char* run : {"veth", "veth_no_offload", "tunnel"}) {
    std::printf("%-16s %8.2f %12.3f %14.3f %14.0f %16.0f %16.0f\n", run,
                summary.get(run, "gbit_per_s"), summary.get(run, "cpu_s_per_gbit"),
                summary.get(run, "processes_s_per_gbit"), summary.get(run, "cpu_ns_per_packet"),
                summary.get(run, "processes_ns_per_packet"),
                summary.get(run, "engine_ns_per_packet"));
  }
  std::printf("(CPU: the whole machine, /proc/stat; procs: this process and the two iperf3;\n"
              " engine: this process, whose threads are the two devices')\n");
  const double tunnel_gbps = summary.get("tunnel", "gbit_per_s");
  const auto ratio = [&](const char* run) {
    const double v = summary.get(run, "gbit_per_s");
    return v > 0 ? tunnel_gbps / v : 0.0;
  };
  std::printf("tunnel / veth: %.2f; tunnel / veth without offloads: %.2f (target >= 0.80)\n",
              ratio("veth"), ratio("veth_no_offload"));
  const double per_packet_off = summary.get("veth_no_offload", "cpu_ns_per_packet");
  const double procs_per_packet_off = summary.get("veth_no_offload", "processes_ns_per_packet");
  if (per_packet_off > 0 && procs_per_packet_off > 0) {
    std::printf("Per packet, tunnel / veth without offloads: machine CPU %.2f, processes %.2f\n",
                summary.get("tunnel", "cpu_ns_per_packet") / per_packet_off,
                summary.get("tunnel", "processes_ns_per_packet") / procs_per_packet_off);
  }
  benchmark::Shutdown();
  return 0;
}
