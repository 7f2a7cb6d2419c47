// A rekey under a flood of handshake initiations with a valid mac1. Two
// devices in test-made network namespaces (the tunnel rig: post35
// handshakes, TUN interfaces); ping runs both ways, 10 a second for 20 s;
// 20,000 classic initiations a second (148 bytes, valid mac1, a key the
// device does not know) go to one device's listen port or to both; after 3 s
// one device (b) or both lose their sessions as the daemon's forced rekey
// takes them (the text API's expire_peer_session, which also has the address
// fallback look for a way afresh). A device that lost its sessions queues its
// packets and starts a handshake; the flooded peer answers with a cookie, and
// the retry with it 5 s later completes the handshake (10 s when the answer
// draws a cookie too). Cases:
//   flood_a_rekey_b       only the responder is flooded;
//   flood_both_rekey_b    both, so the response draws a cookie as well;
//   flood_both_rekey_both both lose their sessions at once;
//   ..._relays            the same with a TURN relay each (coturn in b's
//                         namespace on an address of its own, relay protocol
//                         auto), each knowing the other's own and relayed
//                         address, as in the demo's mesh: a retry that left
//                         by another way than the one its cookie came by
//                         would draw a new cookie;
//   flood_a_rekey_b_relays_ping100
//                         the timing of the real daemons' case: b alone
//                         pings a, 100 a second (ping -D -O -i 0.01), and
//                         loses its sessions 5 s in; some 500 pings wait
//                         through the cookie round and their replies come
//                         back in one burst.
// Reported per direction: pings lost as ping counts them and the longest
// round trip. Then what the devices did with the pings that waited in a
// queue (those a device that lost its sessions sent after the text API had
// taken them): each must reach the other's interface and its reply must
// come back to the sender's (the queue keeps them 15 s). That is counted on
// the tunnel interfaces themselves (an EchoTap on each), apart from ping:
// ping's own socket (iputils asks for a 64 KiB receive buffer) drops the
// tail of a burst of held replies when ping falls behind, which ping counts
// as lost too; those drops are read from /proc/net/raw and reported beside.
// Pings sent just before the rekey whose replies come back under the keys
// it dropped are lost by design and reported apart ("in flight"), as are
// the pings of a device that kept its session: they go out under keys the
// other has dropped until the new handshake completes, and are lost there.
// Needs root; the machine is shared, so figures vary from run to run.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/summary_reporter.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "common/random.h"
#include "common/unique_fd.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/netns/api_client.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/echo_tap.h"
#include "pq_glenwick/tests/netns/turn_rig.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace testing = glenwick::testing;
namespace noise = glenwick::noise;

constexpr int kFloodPerSecond = 20000;
// 20 s of pings: the queue's lifetime after the rekey, and some.
constexpr int kPingSeconds = 20;

struct Case {
  const char* name;
  bool flood_b;   // b is flooded too (a always is)
  bool rekey_a;   // a loses its sessions too (b always does)
  bool relays;    // each has a TURN relay the other knows
  int pings_per_second = 10;
  bool a_pings = true;  // a pings b too (b always pings a)
  std::chrono::seconds before_rekey{3};
};

// A classic initiation to `target` from a key it does not know.
std::vector<uint8_t> stranger_initiation(const testing::RigEnd& target) {
  common::SystemRandom random;
  auto d = target.handle->device()->read();
  noise::TunnConfig c;
  c.device_name = "stranger";
  std::array<uint8_t, 32> key{};
  random.fill(key);
  c.static_private = std::make_shared<const glenwick::handshakecert::PrivateKey>(key);
  c.peer_static_public = *d->public_key();
  c.certificate = target.cert;
  c.peer_cert_public_key =
      std::make_shared<const glenwick::handshakecert::CertPublicKey>(target.cert->public_key());
  c.handshake_method = noise::HandshakeMethod::ClassicWireGuard;
  auto tunnel = noise::Tunn::open(std::move(c), common::SystemClock::instance(), random);
  if (!tunnel) return {};
  std::vector<uint8_t> out(65535);
  return noise::testing::single_datagram(noise::handshake::format_handshake_initiation(
      *(*tunnel)->write(), noise::HandshakeMethod::ClassicWireGuard, noise::kDefaultCpaKem, out,
      true));
}

// Sends `initiation` to target's listen port from `from`'s namespace at
// kFloodPerSecond until `stop`.
std::thread flood(const testing::RigEnd& from, const testing::RigEnd& target,
                  const std::atomic<bool>& stop) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.handle->device()->read()->listen_port());
  ::inet_pton(AF_INET, target.lan.to_string().c_str(), &to.sin_addr);
  return std::thread([&from, &stop, to, initiation = stranger_initiation(target)] {
    from.ns.run([&] {
      const common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
      const auto start = std::chrono::steady_clock::now();
      uint64_t sent = 0;
      while (!stop.load()) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (; sent < static_cast<uint64_t>(s * kFloodPerSecond); ++sent) {
          (void)::sendto(fd.get(), initiation.data(), initiation.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  });
}

struct PingResult {
  int sent = -1;
  int lost = -1;
  double max_ms = -1;
};

PingResult parse_ping(const std::string& out) {
  PingResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) {
    r.sent = std::stoi(m[1].str());
    r.lost = r.sent - std::stoi(m[2].str());
  }
  if (std::regex_search(out, m, std::regex(R"(min/avg/max/mdev = [\d.]+/[\d.]+/([\d.]+))"))) {
    r.max_ms = std::stod(m[1].str());
  }
  return r;
}

// The drops of the raw ICMP sockets in `ns` (ping's, the only one there).
uint64_t ping_socket_drops(const testing::TestNamespace& ns) {
  std::istringstream lines(ns.exec("cat /proc/net/raw").output);
  std::string line;
  uint64_t most = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    if (!local.ends_with(":0001")) continue;  // protocol 1, ICMP
    std::string last;
    for (std::string f; fields >> f;) last = f;
    most = std::max<uint64_t>(most, std::strtoull(last.c_str(), nullptr, 10));
  }
  return most;
}

// What the devices did with one pinger's pings, from the echoes seen on the
// two tunnel interfaces: the pinger's (`from`) and the peer's (`to`).
struct DeviceTally {
  bool rekeyed = false;  // the sender lost its sessions
  int sent = 0;
  // Sent after the sender's sessions had gone and before the first reply
  // under the new one came back: they waited in its queue.
  int queued = 0;
  int queued_lost = 0;       // of those, no reply written to the sender's interface
  int queued_unarrived = 0;  // of those, not even the request written to the peer's
  int in_flight_lost = 0;    // sent before the sessions went, lost (under the dropped keys)
  int later_lost = 0;        // sent once the queue was released, lost
  int kept_lost = 0;         // sent by a device that kept its sessions, lost
  // When the queue was released: the first reply to a ping sent after the
  // sessions went, after the rekey.
  std::optional<double> released_s;
};

DeviceTally tally(const std::vector<testing::EchoSeen>& from,
                  const std::vector<testing::EchoSeen>& to,
                  std::optional<common::WallTime> sessions_gone, common::WallTime rekey) {
  std::map<uint16_t, common::WallTime> sent;
  std::map<uint16_t, common::WallTime> answered;
  std::map<uint16_t, bool> arrived;
  for (const testing::EchoSeen& e : from) {
    if (e.outgoing && !e.reply) sent.emplace(e.seq, e.at);
    if (!e.outgoing && e.reply) answered.emplace(e.seq, e.at);
  }
  for (const testing::EchoSeen& e : to) {
    if (!e.outgoing && !e.reply) arrived[e.seq] = true;
  }
  DeviceTally t;
  t.rekeyed = sessions_gone.has_value();
  std::optional<common::WallTime> released;
  if (sessions_gone) {
    for (const auto& [seq, at] : sent) {
      const auto reply = answered.find(seq);
      if (at > *sessions_gone && reply != answered.end()) {
        released = std::min(released.value_or(reply->second), reply->second);
      }
    }
  }
  if (released) t.released_s = std::chrono::duration<double>(*released - rekey).count();
  for (const auto& [seq, at] : sent) {
    ++t.sent;
    const bool lost = !answered.contains(seq);
    if (!sessions_gone) {
      t.kept_lost += lost;
    } else if (at <= *sessions_gone) {
      t.in_flight_lost += lost;
    } else if (!released || at < *released) {
      ++t.queued;
      t.queued_lost += lost;
      t.queued_unarrived += !arrived.contains(seq);
    } else {
      t.later_lost += lost;
    }
  }
  return t;
}

// `self`'s sessions with `peer` go as the daemon's forced rekey takes them:
// expire_peer_session through the text API.
bool rekey(const testing::RigEnd& self, const testing::RigEnd& peer) {
  const auto key = peer.handle->device()->read()->public_key();
  return key && !testing::api_set(self.handle->api_path(),
                                  fmt::format("public_key={}\npeer_cert_public_key={}\n"
                                              "expire_peer_session=1\n",
                                              common::hex_encode(key->bytes()),
                                              peer.cert->public_key().as_hex()));
}

// A relay each on `coturn`, relay protocol auto, and each peer known by its
// own address (the public one, recommended) and its relayed one; then a few
// seconds of pings for the echo probes to settle on a way.
bool with_relays(testing::TunnelRig& rig, const testing::CoturnSettings& coturn) {
  const common::SocketAddress server(*common::IpAddress::parse_v4(coturn.relay_ip), coturn.port);
  const auto a_relayed = testing::allocate_relay(rig.a, coturn, server);
  const auto b_relayed = testing::allocate_relay(rig.b, coturn, server);
  if (!a_relayed || !b_relayed) return false;
  const auto tell = [](const testing::RigEnd& self, const testing::RigEnd& peer,
                       const common::SocketAddress& peer_relayed) {
    auto p = peer.handle->device()->read();
    return !testing::api_set(
        self.handle->api_path(),
        fmt::format("enable_turn=true\nrelay_protocol=auto\npublic_key={}\n"
                    "peer_cert_public_key={}\n"
                    "addressinfo=3.9.2,false,None,{},{},public,none,none\n",
                    common::hex_encode(p->public_key()->bytes()), peer.cert->public_key().as_hex(),
                    common::SocketAddress(peer.lan, p->listen_port()), peer_relayed));
  };
  return tell(rig.a, rig.b, *b_relayed) && tell(rig.b, rig.a, *a_relayed) &&
         rig.a.ns.exec("ping -c 30 -i 0.1 -W 5 " + rig.b.overlay.to_string()).status == 0;
}

void BM_RekeyUnderFlood(benchmark::State& state, Case c) {
  if (!testing::TestNamespace::available()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  for (auto _ : state) {
    testing::TunnelRig rig("rf");
    const testing::RigLink link{noise::HandshakeMethod::QuillfernPQ, {3, 9, 2}, std::nullopt};
    if (!rig.open(rig.a) || !rig.open(rig.b) || !rig.connect(link) ||
        rig.a.ns.exec("ping -c 2 -i 0.2 -W 5 -w 60 " + rig.b.overlay.to_string()).status != 0) {
      state.SkipWithError("the tunnel did not come up");
      return;
    }
    std::optional<testing::Coturn> coturn;
    if (c.relays) {
      // coturn on an address of its own beside b's on the link: what a relay
      // sends leaves from it, so the other end sees another source address
      // than the device's own (as from the demo's hub).
      const common::IpAddress relay_ip = common::IpAddress::v4(rig.b.lan.v4_value() + 1);
      testing::CoturnSettings settings;
      settings.listen_ips = {relay_ip.to_string()};
      settings.relay_ip = relay_ip.to_string();
      coturn.emplace(rig.b.ns, settings);
      if (!rig.b.ns.ip(fmt::format("addr add {}/24 dev {}", relay_ip, rig.b.veth)) ||
          !coturn->start() || !with_relays(rig, settings)) {
        state.SkipWithError("the relays did not come up");
        return;
      }
    }
    // The tunnel interfaces' echoes, from before the first ping.
    auto tap_a = testing::EchoTap::open(rig.a.ns, testing::TunnelRig::kInterface);
    auto tap_b = testing::EchoTap::open(rig.b.ns, testing::TunnelRig::kInterface);
    if (!tap_a || !tap_b) {
      state.SkipWithError("the interfaces could not be tapped");
      return;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> floods;
    floods.push_back(flood(rig.b, rig.a, stop));
    if (c.flood_b) floods.push_back(flood(rig.a, rig.b, stop));
    std::string out_a;
    std::string out_b;
    const std::string ping =
        fmt::format("ping -n -D -O -i {} -c {} -W 20 ", 1.0 / c.pings_per_second,
                    kPingSeconds * c.pings_per_second);
    std::atomic<int> pinging{c.a_pings ? 2 : 1};
    std::thread pa([&] {
      if (!c.a_pings) return;
      out_a = rig.a.ns.exec(ping + rig.b.overlay.to_string()).output;
      --pinging;
    });
    std::thread pb([&] {
      out_b = rig.b.ns.exec(ping + rig.a.overlay.to_string()).output;
      --pinging;
    });
    // ping's own socket exists only while ping runs: its drops are read
    // every 200 ms until then.
    uint64_t drops_a = 0;
    uint64_t drops_b = 0;
    std::thread sampler([&] {
      while (pinging.load() > 0) {
        drops_a = std::max(drops_a, ping_socket_drops(rig.a.ns));
        drops_b = std::max(drops_b, ping_socket_drops(rig.b.ns));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    std::this_thread::sleep_for(c.before_rekey);
    const common::WallTime rekey_at = common::SystemClock::instance().wall_now();
    bool refused = !rekey(rig.b, rig.a);
    // Whatever b sends from here on found no session.
    const common::WallTime b_gone = common::SystemClock::instance().wall_now();
    std::optional<common::WallTime> a_gone;
    if (c.rekey_a) {
      refused = refused || !rekey(rig.a, rig.b);
      a_gone = common::SystemClock::instance().wall_now();
    }
    if (refused) state.SkipWithError("the rekey was refused");
    pa.join();
    pb.join();
    sampler.join();
    stop = true;
    for (auto& f : floods) f.join();
    const std::vector<testing::EchoSeen> seen_a = (*tap_a)->stop();
    const std::vector<testing::EchoSeen> seen_b = (*tap_b)->stop();
    const uint32_t tap_drops = (*tap_a)->drops() + (*tap_b)->drops();

    const PingResult ab = parse_ping(out_a);
    const PingResult ba = parse_ping(out_b);
    const DeviceTally from_b = tally(seen_b, seen_a, b_gone, rekey_at);
    const DeviceTally from_a = tally(seen_a, seen_b, a_gone, rekey_at);
    state.counters["a_to_b_lost"] = ab.lost;
    state.counters["a_to_b_max_ms"] = ab.max_ms;
    state.counters["b_to_a_lost"] = ba.lost;
    state.counters["b_to_a_max_ms"] = ba.max_ms;
    // The pings that waited in a queue: none may be lost by the devices.
    const int queued = from_b.queued + from_a.queued;
    const int queued_lost = from_b.queued_lost + from_a.queued_lost;
    state.counters["queued"] = queued;
    state.counters["queued_lost"] = queued_lost;
    state.counters["ping_socket_drops"] = static_cast<double>(drops_a + drops_b);
    state.counters["tap_drops"] = tap_drops;
    if (from_b.released_s) state.counters["released_s"] = *from_b.released_s;
    const auto direction = [](const char* way, const PingResult& p, const DeviceTally& t,
                              uint64_t drops) {
      if (p.sent < 0) return fmt::format("{}: no pings", way);
      std::string text =
          fmt::format("{}: ping lost {} of {} (longest {:.0f} ms), {} dropped at its own socket",
                      way, p.lost, p.sent, p.max_ms, drops);
      if (!t.rekeyed) {
        return text + fmt::format("; lost by the devices {} (its sender kept its sessions)",
                                  t.kept_lost);
      }
      text += fmt::format("; queued {}, lost by the devices {} ({} never reached the peer)",
                          t.queued, t.queued_lost, t.queued_unarrived);
      if (t.released_s) text += fmt::format(", released {:.2f} s after the rekey", *t.released_s);
      return text + fmt::format("; lost by the devices in flight at the rekey {}, after the "
                                "release {}",
                                t.in_flight_lost, t.later_lost);
    };
    const std::string incomplete =
        tap_drops == 0 ? std::string()
                       : fmt::format("; the taps dropped {}: figures incomplete", tap_drops);
    bench::summary_printf("%s:\n  %s\n  %s\n  queued pings lost by the devices "
                          "%d of %d (target 0)%s\n",
                          c.name,
                          direction("b->a", ba, from_b, drops_b).c_str(),
                          direction("a->b", ab, from_a, drops_a).c_str(),
                          queued_lost, queued, incomplete.c_str());
  }
}

BENCHMARK_CAPTURE(BM_RekeyUnderFlood, flood_a_rekey_b,
                  Case{"flood a, rekey b", false, false, false})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RekeyUnderFlood, flood_both_rekey_b,
                  Case{"flood both, rekey b", true, false, false})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RekeyUnderFlood, flood_both_rekey_both,
                  Case{"flood both, rekey both", true, true, false})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RekeyUnderFlood, flood_a_rekey_b_relays,
                  Case{"flood a, rekey b, relays", false, false, true})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RekeyUnderFlood, flood_both_rekey_b_relays,
                  Case{"flood both, rekey b, relays", true, false, true})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RekeyUnderFlood, flood_both_rekey_both_relays,
                  Case{"flood both, rekey both, relays", true, true, true})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RekeyUnderFlood, flood_a_rekey_b_relays_ping100,
                  Case{"flood a, rekey b, relays, b pings 100 a second", false, false, true, 100,
                       false, std::chrono::seconds(5)})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
