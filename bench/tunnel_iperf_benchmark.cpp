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
// The floor beside it: with WENDRAL_BENCH_NULLTUN naming a built nulltun (a
// minimal userspace TUN<->UDP forwarder without encryption, in its batch
// mode: poll, reads until EAGAIN, sendmmsg; recvmmsg, one write each), each
// round also pings through two of them over the same veth (link nulltun:
// ping only), so that the tunnel's ping is set against what any userspace
// tunnel's four wake-ups cost on the same cores in the same minutes.
// The receiver's socket buffer: iperf3's default receive buffer (208 KiB here)
// overflows under the tunnel's coalesced write bursts, and so does the bare
// veth's at full rate, which hides the tunnel's own loss behind the receiving
// application's. So UDP runs twice: as before with iperf3's default buffers
// (udp, udp_at_rate), and with `-w 4M` (udp_wide, udp_wide_at_rate, the
// latter at the rate udp_wide received), which iperf3 applies to both ends'
// sockets, for the veth and the tunnels alike; the summary prints the receive
// buffer the server reports it got.
// Where UDP packets are lost (every UDP run): per run the drops at the
// sending interface (its queue full before the device read it: the TUN's tx
// drops, and UdpSndbufErrors of the first namespace, where a full queue sends
// the sender's datagrams), at the tunnel's receiving socket (its drop count),
// at the receiving application's socket (the second namespace's
// UdpRcvbufErrors less those), and at the receiving interface (its drops).
// For each: throughput, the machine's CPU time (/proc/stat, every core, both
// directions) per Gbit transferred, this process's (the two devices': the
// engine) per Gbit, and per packet (packets counted on the veth, both
// directions); through the tunnels the devices' system calls per packet
// (perf stat's raw_syscalls:sys_enter on this process, when perf is there).
// With WENDRAL_BENCH_THREADS set, each run also prints on stderr the threads
// of this process that used at least 5 % of a core, busiest first, as
// name/thread id and share of one core: the data path's lanes are
// "iface_lane" (a device's reads from its interface, seals and sends) and
// "udp_lane" (its socket reads, opens and interface writes), both devices'
// alike; the first device's threads start first.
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

#include "bench/cpu_time.h"
#include "bench/run_summary.h"
#include "common/log.h"
#include "common/testing/child_process.h"
#include "common/testing/testing.h"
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

uint64_t veth_packets(const testing::RigEnd& end) {
  const auto r =
      testing::run_command(fmt::format("ip -n {} -s -j link show {}", end.ns.name(), end.veth));
  const auto json = nlohmann::json::parse(r.output, nullptr, false);
  if (json.is_discarded() || !json.is_array() || json.empty()) return 0;
  const auto& stats = json[0]["stats64"];
  return stats["rx"]["packets"].get<uint64_t>() + stats["tx"]["packets"].get<uint64_t>();
}

// Packets dropped on the way of a UDP run (see the header), counted at both
// ends.
struct Drops {
  double send_queue = 0;   // first end: the interface's tx drops and UdpSndbufErrors
  double tunnel_socket = 0;  // second end: the device's socket
  double application = 0;    // second end: every other UDP socket (iperf3)
  double receive_iface = 0;  // second end: the interface's rx and tx drops
};

nlohmann::json link_stats(const testing::RigEnd& end, const std::string& link) {
  const auto r = testing::run_command(fmt::format("ip -n {} -s -j link show {}", end.ns.name(), link));
  const auto json = nlohmann::json::parse(r.output, nullptr, false);
  if (json.is_discarded() || !json.is_array() || json.empty()) return {};
  return json[0]["stats64"];
}

double json_count(const nlohmann::json& j, const char* direction, const char* name) {
  if (!j.is_object() || !j.contains(direction) || !j[direction].contains(name)) return 0;
  return j[direction][name].get<double>();
}

// One counter of the namespace's /proc/net/snmp (nstat's names), 0 when absent.
double snmp_count(const testing::RigEnd& end, const std::string& name) {
  const auto r = end.ns.exec("nstat -asz " + name);
  std::istringstream lines(r.output);
  for (std::string word; lines >> word;) {
    if (word == name) {
      double value = 0;
      lines >> value;
      return value;
    }
  }
  return 0;
}

// The drop count ("d" in ss's skmem) of the UDP socket bound to `port`.
double socket_drops(const testing::RigEnd& end, uint16_t port) {
  const auto r = end.ns.exec(fmt::format("ss -uamnH sport = :{}", port));
  const size_t at = r.output.find(",d");
  return at == std::string::npos ? 0 : std::strtod(r.output.c_str() + at + 2, nullptr);
}

// The interfaces of a link's UDP runs at each end, and the device's listen
// port in the second namespace (none over the bare veth).
struct UdpPath {
  std::string iface_a;
  std::string iface_b;
  uint16_t device_port = 0;
};

Drops drops(const testing::TunnelRig& rig, const UdpPath& path) {
  const nlohmann::json a = link_stats(rig.a, path.iface_a);
  const nlohmann::json b = link_stats(rig.b, path.iface_b);
  const uint16_t device_port = path.device_port;
  Drops d;
  d.send_queue = json_count(a, "tx", "dropped") + snmp_count(rig.a, "UdpSndbufErrors");
  d.tunnel_socket = device_port == 0 ? 0 : socket_drops(rig.b, device_port);
  d.application = snmp_count(rig.b, "UdpRcvbufErrors") - d.tunnel_socket;
  d.receive_iface = json_count(b, "rx", "dropped") + json_count(b, "tx", "dropped");
  return d;
}

CpuSnapshot snapshot(const testing::RigEnd& end) {
  return {machine_busy_seconds(), bench::rusage_cpu(RUSAGE_SELF).total(),
          bench::rusage_cpu(RUSAGE_CHILDREN).total(),
          veth_packets(end)};
}

enum class Traffic : uint8_t { Tcp1, Tcp4, Udp, UdpAtRate, UdpWide, UdpWideAtRate, Ping };

// The socket buffer iperf3 asks for at both ends in the wide UDP runs.
constexpr const char* kWideBuffer = "4M";

bool is_udp(Traffic t) {
  return t == Traffic::Udp || t == Traffic::UdpAtRate || t == Traffic::UdpWide ||
         t == Traffic::UdpWideAtRate;
}
bool at_rate(Traffic t) { return t == Traffic::UdpAtRate || t == Traffic::UdpWideAtRate; }
// The full-rate run whose received rate an at-rate run sends at.
Traffic full_rate_of(Traffic t) {
  return t == Traffic::UdpWideAtRate ? Traffic::UdpWide : Traffic::Udp;
}

const char* traffic_name(Traffic t) {
  switch (t) {
    case Traffic::Tcp1: return "tcp1";
    case Traffic::Tcp4: return "tcp4";
    case Traffic::Udp: return "udp";
    case Traffic::UdpAtRate: return "udp_at_rate";
    case Traffic::UdpWide: return "udp_wide";
    case Traffic::UdpWideAtRate: return "udp_wide_at_rate";
    case Traffic::Ping: return "ping";
  }
  return "";
}

// The rate the last full-rate UDP run of each kind (Udp, UdpWide) through
// each tunnel received, bit/s.
std::map<std::pair<std::string, Traffic>, double> udp_rate;

UdpPath udp_path(testing::TunnelRig& rig, const std::string& link) {
  if (link.rfind("tunnel", 0) != 0) return {rig.a.veth, rig.b.veth, 0};
  return {testing::TunnelRig::kInterface, testing::TunnelRig::kInterface,
          rig.b.handle->device()->read()->listen_port()};
}

// With WENDRAL_BENCH_THREADS set, prints the busiest threads of a run.
void print_thread_cpu(const std::string& run, const std::map<int, bench::ThreadCpu>& before,
                      double elapsed) {
  std::vector<std::pair<double, std::string>> busy;
  for (const auto& [tid, after] : bench::thread_cpu()) {
    const auto was = before.find(tid);
    const double used = after.seconds - (was == before.end() ? 0.0 : was->second.seconds);
    if (used >= 0.05 * elapsed) busy.emplace_back(used, fmt::format("{}/{}", after.name, tid));
  }
  std::sort(busy.rbegin(), busy.rend());
  std::string line = fmt::format("threads {} ({:.1f} s):", run, elapsed);
  for (const auto& [used, name] : busy) line += fmt::format(" {} {:.0f}%", name, 100 * used / elapsed);
  std::fprintf(stderr, "%s\n", line.c_str());
}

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
    served = rig.b.ns.exec(fmt::format("iperf3 -s -1 -J -p {} -B {}", kPort, server),
                           std::chrono::seconds(kSeconds + 40));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string options;
  switch (traffic) {
    case Traffic::Tcp1:
    case Traffic::Ping: break;  // ping() measures that one
    case Traffic::Tcp4: options = "-P 4"; break;
    case Traffic::Udp: options = fmt::format("-u -l {} -b 0", kUdpPayload); break;
    case Traffic::UdpWide:
      options = fmt::format("-u -l {} -b 0 -w {}", kUdpPayload, kWideBuffer);
      break;
    case Traffic::UdpAtRate:
    case Traffic::UdpWideAtRate:
      options = fmt::format("-u -l {} -b {:.0f}", kUdpPayload,
                            udp_rate[{link, full_rate_of(traffic)}]);
      if (traffic == Traffic::UdpWideAtRate) options += fmt::format(" -w {}", kWideBuffer);
      break;
  }
  const bool udp = is_udp(traffic);
  const UdpPath path = udp_path(rig, link);
  const Drops drops_before = udp ? drops(rig, path) : Drops{};
  const CpuSnapshot before = snapshot(rig.a);
  const bool per_thread = std::getenv("WENDRAL_BENCH_THREADS") != nullptr;
  const auto threads_before = per_thread ? bench::thread_cpu() : std::map<int, bench::ThreadCpu>{};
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
  if (per_thread) {
    print_thread_cpu(fmt::format("{}/{}", traffic_name(traffic), link), threads_before, elapsed);
  }
  if (udp) {
    const Drops d = drops(rig, path);
    state.counters["drop_send_queue"] = d.send_queue - drops_before.send_queue;
    state.counters["drop_tunnel_socket"] = d.tunnel_socket - drops_before.tunnel_socket;
    state.counters["drop_application"] = d.application - drops_before.application;
    state.counters["drop_receive_iface"] = d.receive_iface - drops_before.receive_iface;
  }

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
  if (udp) {
    const auto& sum = end.contains("sum") ? end["sum"] : received;
    if (sum.contains("lost_percent")) lost_percent = sum["lost_percent"].get<double>();
    if (!at_rate(traffic)) udp_rate[{link, traffic}] = bits_per_s;
    // The receive buffer the server's socket got (the kernel doubles what is
    // asked, up to net.core.rmem_max); 0 when its report is unreadable.
    const size_t at = served.output.find('{');
    const auto server_json = nlohmann::json::parse(
        at == std::string::npos ? std::string() : served.output.substr(at), nullptr, false);
    const bool reported = !server_json.is_discarded() && server_json.contains("start") &&
                          server_json["start"].contains("rcvbuf_actual");
    state.counters["receiver_rcvbuf"] =
        reported ? server_json["start"]["rcvbuf_actual"].get<double>() : 0.0;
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

// The floor (see the header): two nulltun over the rig's veth, interface
// kFloorInterface, 10.77.18.1 and .2 on it, UDP port kFloorPort.
constexpr const char* kFloorInterface = "nt18";
constexpr int kFloorPort = 40018;
const char* floor_program() { return std::getenv("WENDRAL_BENCH_NULLTUN"); }
std::string floor_address(const testing::RigEnd& end) {
  return fmt::format("10.77.18.{}", 1 + end.number);
}

struct Floor {
  common::testing::TempDir logs;
  std::vector<std::unique_ptr<common::testing::ChildProcess>> ends;
};
std::unique_ptr<Floor> the_floor;

// Starts the two nulltun and gives their interfaces addresses; false when
// anything failed.
bool start_floor() {
  the_floor = std::make_unique<Floor>();
  for (const auto& [end, other] : {std::pair{&rig->a, &rig->b}, std::pair{&rig->b, &rig->a}}) {
    the_floor->ends.push_back(std::make_unique<common::testing::ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", end->ns.name(), floor_program(),
                                 "--batch", kFloorInterface,
                                 fmt::format("{}:{}", end->lan, kFloorPort),
                                 fmt::format("{}:{}", other->lan, kFloorPort)},
        the_floor->logs.path() / (end->veth + ".log")));
    if (!the_floor->ends.back()->started()) return false;
  }
  for (const testing::RigEnd* end : {&rig->a, &rig->b}) {
    // The interface appears once nulltun has opened it.
    bool there = false;
    for (int i = 0; i < 100 && !there; ++i) {
      there = end->ns.exec(fmt::format("ip link show {}", kFloorInterface)).status == 0;
      if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!there ||
        !end->ns.ip(fmt::format("addr add {}/24 dev {}", floor_address(*end), kFloorInterface)) ||
        !end->ns.ip(fmt::format("link set {} mtu 1420 up", kFloorInterface))) {
      return false;
    }
  }
  return rig->a.ns.exec("ping -c 2 -W 5 " + floor_address(rig->b)).status == 0;
}

// Makes `link` the current one: the veth's offloads, the devices (re)opened
// with or without theirs. False (with the state's error) on failure.
bool use_link(benchmark::State& state, const std::string& link) {
  static std::string current;
  if (link == current) return true;
  current.clear();
  the_floor.reset();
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
  if (link == "nulltun" && !start_floor()) {
    state.SkipWithError("nulltun set-up (see its logs)");
    return false;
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
    const std::string server = tunnel              ? rig->b.overlay.to_string()
                               : link == "nulltun" ? floor_address(rig->b)
                                                   : rig->b.lan.to_string();
    if (traffic == Traffic::Ping) {
      if (!ping(state, server)) return;
      continue;
    }
    if (!iperf(state, *rig, server, traffic, link, tunnel)) return;
  }
}

// The links of a run: the floor's only when nulltun is there.
std::vector<std::string> links() {
  std::vector<std::string> all = {"veth", "veth_no_offload", "tunnel", "tunnel_plain"};
  if (floor_program() != nullptr) all.insert(all.begin() + 2, "nulltun");
  return all;
}
const Traffic kTraffic[] = {Traffic::Tcp1,    Traffic::Tcp4,          Traffic::Udp,
                            Traffic::UdpAtRate, Traffic::UdpWide, Traffic::UdpWideAtRate,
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
  if (!bench::initialize(&argc, argv)) return 1;
  if (!testing::TestNamespace::available()) {
    std::fprintf(stderr, "tunnel_iperf_benchmark needs root (network namespaces); skipped\n");
    return 0;
  }
  common::log::set_max_level(common::log::Level::Warn);
  testing::TunnelRig the_rig("bench");
  rig = &the_rig;
  for (int round = 1; round <= kRounds; ++round) {
    for (const std::string& link : links()) {
      for (const Traffic t : kTraffic) {
        const bool tunnel = link.rfind("tunnel", 0) == 0;
        if (at_rate(t) && !tunnel) continue;
        if (t != Traffic::Ping && link == "nulltun") continue;
        benchmark::RegisterBenchmark(run_name(round, link, t).c_str(),
                                     [link, t](benchmark::State& state) {
                                       run(state, link, t);
                                     })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
      }
    }
  }
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  // A figure of the rounds that ran (a filter may leave cases out).
  const auto figure = [&](const std::string& link, Traffic t, const char* name) {
    std::vector<double> v;
    for (int round = 1; round <= kRounds; ++round) {
      const std::string run = run_name(round, link, t);
      if (summary.ran(run)) v.push_back(summary.get(run, name));
    }
    return v;
  };
  bench::summary_printf("\nMedians of the rounds run (of %d, %d s each):\n", kRounds, kSeconds);
  bench::summary_printf("%-16s %-16s %8s %7s %11s %14s %13s %16s %9s\n", "traffic", "link",
                        "Gbit/s", "lost %", "CPU s/Gbit", "engine s/Gbit", "CPU ns/pkt",
                        "engine ns/pkt", "sys/pkt");
  for (const Traffic t : kTraffic) {
    if (t == Traffic::Ping) continue;
    for (const std::string& link : links()) {
      const bool tunnel = link.rfind("tunnel", 0) == 0;
      if ((at_rate(t) && !tunnel) || link == "nulltun") continue;
      if (figure(link, t, "gbit_per_s").empty()) continue;  // no round of it ran
      // Only the devices' system calls are counted.
      const std::string syscalls =
          tunnel ? fmt::format("{:9.2f}", median(figure(link, t, "syscalls_per_packet")))
                 : fmt::format("{:>9}", "-");
      bench::summary_printf(
          "%-16s %-16s %8.2f %7.2f %11.3f %14.3f %13.0f %16.0f %s\n", traffic_name(t), link.c_str(),
          median(figure(link, t, "gbit_per_s")), median(figure(link, t, "lost_percent")),
          median(figure(link, t, "cpu_s_per_gbit")), median(figure(link, t, "engine_s_per_gbit")),
          median(figure(link, t, "cpu_ns_per_packet")),
          median(figure(link, t, "engine_ns_per_packet")), syscalls.c_str());
    }
  }
  bench::summary_printf(
      "(CPU: the whole machine, /proc/stat; engine: this process, whose threads are\n"
      " the two devices'; packets: on the first veth, both directions; sys/pkt: the\n"
      " devices' system calls per packet, perf stat, -1 without perf)\n\n");
  bench::summary_printf(
      "Per round, time per Gbit moved, the tunnel / the veth without offloads (and 4 TCP "
      "streams / 1; below 1: the first is faster):\n");
  const bool with_floor = floor_program() != nullptr;
  for (const char* tunnel : {"tunnel", "tunnel_plain"}) {
    for (int round = 1; round <= kRounds; ++round) {
      const auto get = [&](const std::string& link, Traffic t, const char* name) {
        return summary.get(run_name(round, link, t), name);
      };
      const auto g = [&](const std::string& link, Traffic t) { return get(link, t, "gbit_per_s"); };
      // Time per Gbit, first / second, from the two rates.
      const auto ratio = [](double first_gbps, double second_gbps) {
        return first_gbps > 0 ? second_gbps / first_gbps : 0.0;
      };
      // Every case the line draws on, or else the line says it was not run.
      std::vector<std::pair<std::string, Traffic>> used = {
          {tunnel, Traffic::Tcp1},           {"veth_no_offload", Traffic::Tcp1},
          {tunnel, Traffic::Tcp4},           {tunnel, Traffic::Udp},
          {"veth_no_offload", Traffic::Udp}, {tunnel, Traffic::UdpWideAtRate},
          {tunnel, Traffic::UdpAtRate},      {tunnel, Traffic::Ping},
          {"veth_no_offload", Traffic::Ping}};
      if (with_floor) used.emplace_back("nulltun", Traffic::Ping);
      if (!std::all_of(used.begin(), used.end(), [&](const auto& c) {
            return summary.ran(run_name(round, c.first, c.second));
          })) {
        bench::summary_printf("%-13s round %d: not run (a filter left out cases it compares)\n",
                              tunnel, round);
        continue;
      }
      const double adds = get(tunnel, Traffic::Ping, "rtt_ms") -
                          get("veth_no_offload", Traffic::Ping, "rtt_ms");
      bench::summary_printf(
          "%-13s round %d: TCP 1 %.2f (target <= 1.67), TCP 4 / TCP 1 %.2f (target <= 0.67), "
          "UDP %.2f, lost %.2f %% at %.2f Gbit/s with a %s receive buffer (target < 1 %%; "
          "%.2f %% at %.2f Gbit/s with iperf3's default), "
          "engine s/Gbit TCP 1 %.2f (target <= 0.45), sys/pkt TCP 1 %.2f, ping adds %.3f ms",
          tunnel, round, ratio(g(tunnel, Traffic::Tcp1), g("veth_no_offload", Traffic::Tcp1)),
          ratio(g(tunnel, Traffic::Tcp4), g(tunnel, Traffic::Tcp1)),
          ratio(g(tunnel, Traffic::Udp), g("veth_no_offload", Traffic::Udp)),
          get(tunnel, Traffic::UdpWideAtRate, "lost_percent"), g(tunnel, Traffic::UdpWideAtRate),
          kWideBuffer, get(tunnel, Traffic::UdpAtRate, "lost_percent"),
          g(tunnel, Traffic::UdpAtRate), get(tunnel, Traffic::Tcp1, "engine_s_per_gbit"),
          get(tunnel, Traffic::Tcp1, "syscalls_per_packet"), adds);
      if (with_floor) {
        const double floor_adds = get("nulltun", Traffic::Ping, "rtt_ms") -
                                  get("veth_no_offload", Traffic::Ping, "rtt_ms");
        bench::summary_printf(", the floor's %.3f ms: %+.3f (target <= +0.05)\n", floor_adds,
                              adds - floor_adds);
      } else {
        bench::summary_printf(" (target <= 0.40)\n");
      }
    }
  }
  bench::summary_printf(
      "\nWhere UDP datagrams were lost (datagrams per run: the sending interface's "
      "queue, the tunnel's socket, the receiving application's socket, the receiving "
      "interface), and the receive buffer iperf3's server got (udp*: iperf3's "
      "default; udp_wide*: -w %s at both ends):\n",
      kWideBuffer);
  for (const std::string& link : links()) {
    if (link == "nulltun") continue;
    for (const Traffic t :
         {Traffic::Udp, Traffic::UdpAtRate, Traffic::UdpWide, Traffic::UdpWideAtRate}) {
      if (at_rate(t) && link.rfind("tunnel", 0) != 0) continue;
      for (int round = 1; round <= kRounds; ++round) {
        if (!summary.ran(run_name(round, link, t))) continue;
        const auto get = [&](const char* name) {
          return summary.get(run_name(round, link, t), name);
        };
        bench::summary_printf(
            "%-16s %-16s round %d: lost %.2f %% at %.2f Gbit/s: %.0f / %.0f / %.0f / "
            "%.0f; receive buffer %.0f KiB\n",
            traffic_name(t), link.c_str(), round, get("lost_percent"), get("gbit_per_s"),
            get("drop_send_queue"), get("drop_tunnel_socket"), get("drop_application"),
            get("drop_receive_iface"), get("receiver_rcvbuf") / 1024);
      }
    }
  }
  if (!with_floor) {
    bench::summary_printf(
        "\nFor the floor's ping beside the tunnel's, build nulltun (cc -O2 -pthread -o "
        "nulltun nulltun.c) and run again with WENDRAL_BENCH_NULLTUN=<its path>.\n");
  }
  benchmark::Shutdown();
  return 0;
}
