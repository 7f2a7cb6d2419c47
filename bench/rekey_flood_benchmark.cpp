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
//                         would draw a new cookie.
// Reported per direction: pings lost and the longest round trip; and the
// pings lost of those that waited in a queue. The pings of a device that
// lost its sessions wait in its queue and must all arrive (the queue keeps
// them 15 s); the pings of a device that kept its session go out
// under keys the other has dropped until the new handshake completes, and
// are lost there. Needs root; the machine is shared, so figures vary from
// run to run.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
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
#include "pq_glenwick/tests/netns/turn_rig.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace testing = glenwick::testing;
namespace noise = glenwick::noise;

constexpr int kFloodPerSecond = 20000;
constexpr auto kBeforeRekey = std::chrono::seconds(3);
// 20 s at 10 a second: the queue's lifetime after the rekey, and some.
constexpr int kPings = 200;

struct Case {
  const char* name;
  bool flood_b;   // b is flooded too (a always is)
  bool rekey_a;   // a loses its sessions too (b always does)
  bool relays;    // each has a TURN relay the other knows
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
  int lost = -1;
  double max_ms = -1;
};

PingResult parse_ping(const std::string& out) {
  PingResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) {
    r.lost = std::stoi(m[1].str()) - std::stoi(m[2].str());
  }
  if (std::regex_search(out, m, std::regex(R"(min/avg/max/mdev = [\d.]+/[\d.]+/([\d.]+))"))) {
    r.max_ms = std::stod(m[1].str());
  }
  return r;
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
    std::atomic<bool> stop{false};
    std::vector<std::thread> floods;
    floods.push_back(flood(rig.b, rig.a, stop));
    if (c.flood_b) floods.push_back(flood(rig.a, rig.b, stop));
    std::string out_a;
    std::string out_b;
    const std::string ping = fmt::format("ping -n -i 0.1 -c {} -W 20 ", kPings);
    std::thread pa([&] { out_a = rig.a.ns.exec(ping + rig.b.overlay.to_string()).output; });
    std::thread pb([&] { out_b = rig.b.ns.exec(ping + rig.a.overlay.to_string()).output; });
    std::this_thread::sleep_for(kBeforeRekey);
    if (!rekey(rig.b, rig.a) || (c.rekey_a && !rekey(rig.a, rig.b))) {
      state.SkipWithError("the rekey was refused");
    }
    pa.join();
    pb.join();
    stop = true;
    for (auto& f : floods) f.join();
    const PingResult ab = parse_ping(out_a);
    const PingResult ba = parse_ping(out_b);
    state.counters["a_to_b_lost"] = ab.lost;
    state.counters["a_to_b_max_ms"] = ab.max_ms;
    state.counters["b_to_a_lost"] = ba.lost;
    state.counters["b_to_a_max_ms"] = ba.max_ms;
    // The pings that waited in a queue: those of each device that lost its
    // sessions. None may be lost.
    const int queued_lost = ba.lost + (c.rekey_a ? ab.lost : 0);
    state.counters["queued_lost"] = queued_lost;
    bench::summary_printf(
        "%s: pings a->b lost %d of %d (longest %.0f ms), b->a lost %d of %d (longest %.0f ms);"
        " queued pings lost %d (target 0)\n",
        c.name, ab.lost, kPings, ab.max_ms, ba.lost, kPings, ba.max_ms, queued_lost);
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

}  // namespace

BENCHMARK_MAIN();
