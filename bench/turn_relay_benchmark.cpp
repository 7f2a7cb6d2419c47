// What the TURN relay costs, against Debian's coturn in test-made network
// namespaces: two namespaces a and b joined by a veth pair, coturn in b on
// b's veth address.
//   allocation      one TURN allocation (Allocate with its 401 challenge), from a;
//   send_direct     one 1452-byte datagram through a direct UDP socket from a
//                   to a sink in b;
//   send_relayed    the same datagram through a relayed transport (ChannelData
//                   to coturn, which relays it to the sink);
//   iperf_direct    TCP throughput (iperf3, one stream) through two devices
//                   (TUN interfaces wg18, classic handshake) over the veth;
//   iperf_relayed   the same with both devices sending through their own
//                   allocations to the other's relayed address (each way
//                   passes coturn twice);
//   iperf_relayed_once  the demo's mesh: a sends from its own socket straight
//                   to b's relayed address, b through its allocation to a's
//                   own address (each way passes coturn once).
// Each iperf case runs iperf3 both ways, a->b and then b->a, for
// WENDRAL_BENCH_SECONDS seconds each (default 30) with the congestion control
// WENDRAL_BENCH_CC names (default: the kernel's), and reports per way the
// throughput, the sender's TCP retransmits as a share of the segments it
// sent, the receive-buffer drops of each device's relay socket and of
// coturn's sockets (the drop counts ss shows; those at coturn's relayed
// addresses also apart, and the buffer sizes coturn gave its sockets), and
// the busiest thread of coturn and of this process (the two devices' and the
// benchmark's) as a share of one core: coturn relays with one thread per
// session, so a way whose coturn thread runs at a full core is bound by
// coturn.
// Before its iperf3 runs, each case also pings b's overlay address from a
// (25 echoes 0.2 s apart, as the demo's pings are: each finds the threads on
// its way idle) and reports the median round trip, ping_ms.
// Sends report the sending thread's CPU time per datagram; the summary prints
// relayed / direct (target: at most 2). The a->b runs also give this
// process's CPU time (the devices' threads) per Gbit. Needs root; the machine
// is shared, so figures vary from run to run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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
#include "pq_glenwick/tests/netns/api_client.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/turn_rig.h"

namespace {

namespace testing = glenwick::testing;
namespace device = glenwick::device;
using common::SocketAddress;

constexpr size_t kDatagram = 1452;
constexpr int kIperfPort = 5220;

int iperf_seconds() {
  const char* set = std::getenv("WENDRAL_BENCH_SECONDS");
  const int seconds = set != nullptr ? std::atoi(set) : 0;
  return seconds > 0 ? seconds : 30;
}

testing::TunnelRig* rig = nullptr;
testing::Coturn* coturn = nullptr;

// The TCP congestion control of the iperf3 runs: WENDRAL_BENCH_CC (a name the
// kernel offers, such as cubic or bbr) or the namespaces' default.
const std::string& congestion_control() {
  static const std::string name = [] {
    const char* set = std::getenv("WENDRAL_BENCH_CC");
    std::string n = set != nullptr
                        ? set
                        : rig->a.ns.exec("sysctl -n net.ipv4.tcp_congestion_control").output;
    // It goes into a command line: a name, nothing else.
    std::erase_if(n, [](char c) { return c == '\n'; });
    const bool plain = !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    return plain ? n : std::string("cubic");
  }();
  return name;
}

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

// ---- counters read from the system

// One UDP socket of a namespace as ss shows it.
struct UdpSocket {
  uint16_t port = 0;  // local
  int pid = 0;        // the first process holding it
  double drops = 0;   // datagrams dropped at its receive buffer
  double rcvbuf = 0;  // its receive buffer, bytes (skmem's rb)
};

std::vector<UdpSocket> udp_sockets(const testing::TestNamespace& ns) {
  // One socket per line, its skmem on the next: "UNCONN 0 0 0.0.0.0:4000
  // 0.0.0.0:* users:(("name",pid=1,fd=3))" then "\t skmem:(r0,...,d7)".
  const auto r = ns.exec("ss -uamnpH");
  std::vector<UdpSocket> sockets;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != '\t' && line[0] != ' ') {
      std::istringstream words(line);
      std::string state, recv_q, send_q, local;
      words >> state >> recv_q >> send_q >> local;
      UdpSocket s;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos) s.port = uint16_t(std::atoi(local.c_str() + colon + 1));
      if (const size_t at = line.find("pid="); at != std::string::npos) {
        s.pid = std::atoi(line.c_str() + at + 4);
      }
      sockets.push_back(s);
    } else if (!sockets.empty()) {
      if (const size_t at = line.find(",d"); at != std::string::npos) {
        sockets.back().drops = std::strtod(line.c_str() + at + 2, nullptr);
      }
      if (const size_t at = line.find(",rb"); at != std::string::npos) {
        sockets.back().rcvbuf = std::strtod(line.c_str() + at + 3, nullptr);
      }
    }
  }
  return sockets;
}

// This process's UDP ports in `ns`.
std::set<uint16_t> own_ports(const testing::TestNamespace& ns) {
  std::set<uint16_t> ports;
  for (const UdpSocket& s : udp_sockets(ns)) {
    if (s.pid == ::getpid()) ports.insert(s.port);
  }
  return ports;
}

// The receive-buffer drops so far at the sockets of `pid` in `ns`, on `port`
// only unless it is 0.
double drops(const testing::TestNamespace& ns, int pid, uint16_t port = 0) {
  double sum = 0;
  for (const UdpSocket& s : udp_sockets(ns)) {
    if (s.pid == pid && (port == 0 || s.port == port)) sum += s.drops;
  }
  return sum;
}

// coturn's sockets in two kinds: its listener (where the clients' ChannelData
// and Send indications come in) and its relayed addresses (where peers'
// datagrams come in, one socket per allocation): the drops so far of each
// kind and the largest receive buffer among them.
struct CoturnSockets {
  double listener_drops = 0;
  double relayed_drops = 0;
  double listener_rcvbuf = 0;
  double relayed_rcvbuf = 0;
};
CoturnSockets coturn_sockets() {
  CoturnSockets c;
  for (const UdpSocket& s : udp_sockets(rig->b.ns)) {
    if (s.pid != coturn->pid()) continue;
    const bool listener = s.port == coturn->settings().port;
    (listener ? c.listener_drops : c.relayed_drops) += s.drops;
    double& rcvbuf = listener ? c.listener_rcvbuf : c.relayed_rcvbuf;
    rcvbuf = std::max(rcvbuf, s.rcvbuf);
  }
  return c;
}

// The busiest thread of `pid` since `before`, as a share of one core over
// `elapsed` seconds, with its name.
std::pair<double, std::string> busiest_thread(int pid,
                                              const std::map<int, bench::ThreadCpu>& before,
                                              double elapsed) {
  std::pair<double, std::string> top{0, "-"};
  for (const auto& [tid, thread] : bench::thread_cpu(pid)) {
    const auto was = before.find(tid);
    const double used = thread.seconds - (was == before.end() ? 0.0 : was->second.seconds);
    if (used / elapsed > top.first) top = {used / elapsed, thread.name};
  }
  return top;
}

// ---- iperf3 both ways

// The local ports of the relay sockets of a's and b's devices (0: none).
uint16_t relay_port_a = 0;
uint16_t relay_port_b = 0;

// Allocates for `end` like testing::allocate_relay and notes the port of the
// allocation's socket in `port`.
common::Result<SocketAddress> allocate_noting_port(const testing::RigEnd& end, uint16_t& port) {
  const std::set<uint16_t> before = own_ports(end.ns);
  auto relayed = testing::allocate_relay(end, coturn->settings(), server());
  port = 0;
  for (const uint16_t p : own_ports(end.ns)) {
    if (before.count(p) == 0) port = p;
  }
  return relayed;
}

// The largest receive buffer of coturn's listener and of its relayed
// addresses, as the last iperf3 run saw them (bytes).
std::pair<double, double> coturn_rcvbuf;

struct Way {
  double gbit_per_s = 0;
  double retransmits = 0;
  double segments = 0;
  double drops_relay_a = 0;  // at a's device's relay socket
  double drops_relay_b = 0;
  double drops_coturn = 0;   // at coturn's sockets
  double drops_coturn_relayed = 0;  // of which at its relayed addresses
  double coturn_top = 0;     // coturn's busiest thread, share of one core
  double engine_top = 0;     // this process's busiest thread
  std::string engine_top_name;
  double engine_cpu_s_per_gbit = 0;
};

// One iperf3 TCP run (one stream) from `from` to `to`'s overlay address.
// False with the state's error on failure.
bool iperf_way(benchmark::State& state, const testing::RigEnd& from, const testing::RigEnd& to,
               Way& way) {
  const int seconds = iperf_seconds();
  testing::CommandResult served;
  std::thread server_thread([&] {
    served = to.ns.exec(fmt::format("iperf3 -s -1 -p {} -B {}", kIperfPort, to.overlay),
                        std::chrono::seconds(seconds + 40));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto drops_now = [] {
    return std::array<double, 2>{drops(rig->a.ns, ::getpid(), relay_port_a),
                                 drops(rig->b.ns, ::getpid(), relay_port_b)};
  };
  const auto drops_before = drops_now();
  const CoturnSockets coturn_before_run = coturn_sockets();
  const auto coturn_before = bench::thread_cpu(coturn->pid());
  const auto engine_before = bench::thread_cpu();
  const double cpu_before = bench::rusage_cpu().total();
  const auto t0 = std::chrono::steady_clock::now();
  const auto client = from.ns.exec(
      fmt::format("iperf3 -c {} -p {} -t {} -C {} -J", to.overlay, kIperfPort, seconds,
                  congestion_control()),
      std::chrono::seconds(seconds + 30));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench::rusage_cpu().total() - cpu_before;
  const auto coturn_top = busiest_thread(coturn->pid(), coturn_before, elapsed);
  const auto engine_top = busiest_thread(::getpid(), engine_before, elapsed);
  const auto drops_after = drops_now();
  const CoturnSockets coturn_after_run = coturn_sockets();
  server_thread.join();
  const auto json = nlohmann::json::parse(client.output, nullptr, false);
  if (client.status != 0 || json.is_discarded() || !json.contains("end")) {
    state.SkipWithError(("iperf3: " + client.output.substr(0, 300)).c_str());
    return false;
  }
  const auto& end = json["end"];
  way.gbit_per_s = end["sum_received"]["bits_per_second"].get<double>() / 1e9;
  way.retransmits = end["sum_sent"].value("retransmits", 0.0);
  const double mss = json["start"].value("tcp_mss_default", 0.0);
  if (mss > 0) way.segments = end["sum_sent"]["bytes"].get<double>() / mss;
  way.drops_relay_a = drops_after[0] - drops_before[0];
  way.drops_relay_b = drops_after[1] - drops_before[1];
  way.drops_coturn_relayed = coturn_after_run.relayed_drops - coturn_before_run.relayed_drops;
  way.drops_coturn = coturn_after_run.listener_drops - coturn_before_run.listener_drops +
                     way.drops_coturn_relayed;
  coturn_rcvbuf = {coturn_after_run.listener_rcvbuf, coturn_after_run.relayed_rcvbuf};
  way.coturn_top = coturn_top.first;
  way.engine_top = engine_top.first;
  way.engine_top_name = engine_top.second;
  way.engine_cpu_s_per_gbit = cpu / (way.gbit_per_s * elapsed);
  return true;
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

// Whether `to`'s overlay address answers pings from `from` (b's from a by
// default) within a minute.
bool answers_ping(const testing::RigEnd& from = rig->a, const testing::RigEnd& to = rig->b) {
  return from.ns.exec(fmt::format("ping -c 2 -W 5 -w 60 {}", to.overlay),
                      std::chrono::seconds(90))
             .status == 0;
}

// The name of the devices' busiest thread, by run and way ("iperf_direct" +
// "ab_").
std::map<std::string, std::string> busiest_names;

// The ping, then iperf3 a->b and b->a; the counters of both ways ("ab_",
// "ba_"), with a->b's throughput, engine CPU and the ping also under the
// names earlier runs of this benchmark used.
void iperf_both_ways(benchmark::State& state, const std::string& run) {
  const double ping_ms = ping_median_ms();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const bool ab : {true, false}) {
      Way way;
      if (!iperf_way(state, ab ? rig->a : rig->b, ab ? rig->b : rig->a, way)) return;
      const std::string p = ab ? "ab_" : "ba_";
      state.counters[p + "gbit_per_s"] = way.gbit_per_s;
      state.counters[p + "retransmits"] = way.retransmits;
      state.counters[p + "segments"] = way.segments;
      state.counters[p + "drops_relay_a"] = way.drops_relay_a;
      state.counters[p + "drops_relay_b"] = way.drops_relay_b;
      state.counters[p + "drops_coturn"] = way.drops_coturn;
      state.counters[p + "drops_coturn_relayed"] = way.drops_coturn_relayed;
      state.counters[p + "coturn_top"] = way.coturn_top;
      state.counters[p + "engine_top"] = way.engine_top;
      busiest_names[run + p] = way.engine_top_name;
      if (ab) {
        state.counters["gbit_per_s"] = way.gbit_per_s;
        state.counters["engine_cpu_s_per_gbit"] = way.engine_cpu_s_per_gbit;
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["ping_ms"] = ping_ms;
}

// Makes the devices each other's peers, once (a filter may leave out the
// case that comes first).
bool peers() {
  static const bool connected = rig->connect(
      {glenwick::noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0}, std::nullopt});
  return connected;
}

void iperf_direct(benchmark::State& state) {
  if (!peers() || !answers_ping()) {
    state.SkipWithError("tunnel set-up");
    return;
  }
  iperf_both_ways(state, "iperf_direct");
}

// The relayed addresses of a's and b's allocations.
std::optional<SocketAddress> a_relayed;
std::optional<SocketAddress> b_relayed;

void iperf_relayed(benchmark::State& state) {
  if (!peers()) {
    state.SkipWithError("peers");
    return;
  }
  auto a = allocate_noting_port(rig->a, relay_port_a);
  auto b = allocate_noting_port(rig->b, relay_port_b);
  if (!a || !b || testing::relay_to(rig->a, rig->b, *b) || testing::relay_to(rig->b, rig->a, *a) ||
      !answers_ping()) {
    state.SkipWithError("relay set-up");
    return;
  }
  a_relayed = *a;
  b_relayed = *b;
  iperf_both_ways(state, "iperf_relayed");
}

// On the allocations iperf_relayed made: b goes on through its own relay to
// a's own address; a sends from its listen socket to b's relayed address.
void iperf_relayed_once(benchmark::State& state) {
  if (!a_relayed || !b_relayed) {
    state.SkipWithError("needs iperf_relayed's allocations");
    return;
  }
  const uint16_t a_port = rig->a.handle->device()->read()->listen_port();
  // b first, and b's pings before a's: what b sends to a's address through
  // its allocation installs the permission that lets a's datagrams to b's
  // relayed address in (until then coturn drops them, and a pair where
  // only a spoke never met).
  const auto b_set = testing::api_set(
      rig->b.handle->api_path(),
      fmt::format(
          "relay_protocol=udp\n{}addressinfo=3.7.0,false,None,{},None,public,none,udprelay\n",
          testing::peer_lines(rig->a), SocketAddress(rig->a.lan, a_port)));
  const auto a_set = testing::api_set(
      rig->a.handle->api_path(),
      fmt::format("relay_protocol=none\n{}addressinfo=3.7.0,false,None,None,{},relay,none,direct\n",
                  testing::peer_lines(rig->b), *b_relayed));
  if (b_set || a_set || !answers_ping(rig->b, rig->a) || !answers_ping()) {
    state.SkipWithError(("relay set-up: " + b_set.value_or("") + a_set.value_or("")).c_str());
    return;
  }
  iperf_both_ways(state, "iperf_relayed_once");
}

// ---- the summary

void print_way(bench::RunSummary& summary, const char* run, const char* label, const char* p) {
  const auto get = [&](const std::string& name) { return summary.get(run, p + name); };
  const double segments = get("segments");
  bench::summary_printf(
      "  %s %6.3f Gbit/s  retransmits %7.0f (%5.2f %% of %7.0f segments)  "
      "relay-socket drops a %5.0f  b %5.0f  coturn drops %6.0f (%6.0f at relayed "
      "addresses)  busiest thread: coturn %3.0f %%, devices %3.0f %% (%s)\n",
      label, get("gbit_per_s"), get("retransmits"),
      segments > 0 ? 100 * get("retransmits") / segments : 0.0, segments, get("drops_relay_a"),
      get("drops_relay_b"), get("drops_coturn"), get("drops_coturn_relayed"),
      100 * get("coturn_top"), 100 * get("engine_top"),
      busiest_names[std::string(run) + p].c_str());
}

void print_iperf(bench::RunSummary& summary) {
  const char* runs[] = {"iperf_direct", "iperf_relayed", "iperf_relayed_once"};
  if (std::none_of(std::begin(runs), std::end(runs),
                   [&](const char* run) { return summary.ran(run); })) {
    return;
  }
  bench::summary_printf("\niperf3 TCP (%s), one stream, %d s each way:\n",
                        congestion_control().c_str(), iperf_seconds());
  for (const char* run : runs) {
    if (summary.get(run, "ab_gbit_per_s") <= 0) continue;
    bench::summary_printf(" %s\n", run);
    print_way(summary, run, "a->b", "ab_");
    print_way(summary, run, "b->a", "ba_");
  }
  if (coturn_rcvbuf.first > 0) {
    bench::summary_printf(
        " coturn's receive buffers: listener %.0f bytes, relayed addresses %.0f bytes "
        "(coturn sets them itself)\n",
        coturn_rcvbuf.first, coturn_rcvbuf.second);
  }
  for (const char* run : {runs[1], runs[2]}) {
    const double ab = summary.get(run, "ab_gbit_per_s");
    const double ba = summary.get(run, "ba_gbit_per_s");
    const double direct_ab = summary.get("iperf_direct", "ab_gbit_per_s");
    const double direct_ba = summary.get("iperf_direct", "ba_gbit_per_s");
    if (ab <= 0 || ba <= 0 || direct_ab <= 0 || direct_ba <= 0) continue;
    bench::summary_printf(
        " %s / direct: a->b %.2f, b->a %.2f; the faster way / the slower %.2f "
        "(target <= 1.25)\n",
        run, ab / direct_ab, ba / direct_ba, std::max(ab, ba) / std::min(ab, ba));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(&argc, argv)) return 1;
  if (!testing::TestNamespace::available()) {
    std::fprintf(stderr, "turn_relay_benchmark needs root (network namespaces); skipped\n");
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
    std::fprintf(stderr, "coturn did not start\n");
    return 1;
  }
  coturn = &the_coturn;
  // The devices (the allocation goes into a's TURN record).
  if (!the_rig.open(the_rig.a) || !the_rig.open(the_rig.b)) {
    std::fprintf(stderr, "the devices did not open\n");
    return 1;
  }

  benchmark::RegisterBenchmark("allocation", allocation)
      ->Iterations(10)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("send_direct", send_direct);
  benchmark::RegisterBenchmark("send_relayed", send_relayed);
  using Run = void (*)(benchmark::State&);
  const std::pair<const char*, Run> iperf_runs[] = {{"iperf_direct", iperf_direct},
                                                   {"iperf_relayed", iperf_relayed},
                                                   {"iperf_relayed_once", iperf_relayed_once}};
  for (const auto& [name, fn] : iperf_runs) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kSecond);
  }
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  if (summary.ran("allocation")) {
    bench::summary_printf("\nallocation: %.1f ms\n", summary.get("allocation", "real_s") * 1e3);
  }
  const double direct = summary.get("send_direct", "cpu_s");
  const double relayed = summary.get("send_relayed", "cpu_s");
  if (direct > 0 && relayed > 0) {
    bench::summary_printf(
        "CPU per %zu-byte datagram: relayed %.0f ns / direct %.0f ns = %.2f (target <= 2)\n",
        kDatagram, relayed * 1e9, direct * 1e9, relayed / direct);
  }
  const double direct_gbps = summary.get("iperf_direct", "gbit_per_s");
  const double relayed_gbps = summary.get("iperf_relayed", "gbit_per_s");
  if (direct_gbps > 0 && relayed_gbps > 0) {
    bench::summary_printf(
        "iperf3: relayed %.3f Gbit/s, direct %.3f Gbit/s: time per Gbit relayed / "
        "direct = %.2f; engine CPU s/Gbit: relayed %.2f, direct %.2f\n",
        relayed_gbps, direct_gbps, direct_gbps / relayed_gbps,
        summary.get("iperf_relayed", "engine_cpu_s_per_gbit"),
        summary.get("iperf_direct", "engine_cpu_s_per_gbit"));
  }
  const double direct_ping = summary.get("iperf_direct", "ping_ms");
  const double relayed_ping = summary.get("iperf_relayed", "ping_ms");
  if (direct_ping > 0 && relayed_ping > 0) {
    bench::summary_printf(
        "ping a->b median: relayed %.3f ms / direct %.3f ms = %.2f (target <= 2)\n", relayed_ping,
        direct_ping, relayed_ping / direct_ping);
  }
  print_iperf(summary);
  rig->a.handle.reset();
  rig->b.handle.reset();
  benchmark::Shutdown();
  return 0;
}
