// A rekey under a flood of handshake initiations with a valid mac1, between
// two devices over an in-memory network with a fake clock: b loses its
// sessions, its packets wait in its tunnel's queue, and its initiation meets
// a device under load, which answers with a cookie. What b queued must arrive,
// in order, once a retry with that cookie completes the handshake.
// Handshake messages go through each device's handshake queue, handled here
// as the worker would.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "pq_glenwick/src/datapath/handshake_queue.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/tests/udp_receive_fixture.h"

namespace glenwick::device::udp_receive_testing {
namespace {

using namespace std::chrono_literals;

const common::IpAddress kLocalIp = common::IpAddress::v4({192, 168, 1, 10});
const SocketAddress kFlooder = sa("203.0.113.66:40000");
// Flood initiations at the start of each second of the load check: past its
// limit, so everything after them that second meets a device under load.
constexpr uint64_t kFloodPerSecond = noise::RateLimiter::kDeviceLimit + 10;
constexpr uint8_t kRelayAuto = 2;
// Between two peer ticks (every 250 ms), as a rekey falls in a daemon.
constexpr common::Nanos kRekeyAt = std::chrono::milliseconds(1100);

// Who the flood hits.
enum class Flood : uint8_t { Responder, Both };
// The ways between the two: each one's own socket alone, or also each one's
// TURN relay, whose relayed address the other knows (as in the demo's mesh).
// Through its relay a device reaches the other from another source address,
// for which a cookie it holds is no good.
enum class Ways : uint8_t { Direct, WithRelays };

struct Case {
  Flood flood;
  Ways ways;
};

// A device's TURN relay: what it sends leaves from `address`, what is sent to
// `address` reaches it.
struct Relay {
  SocketAddress address;
  std::shared_ptr<FakeUdpSocket> socket;
};

class CookieRound : public UdpReceive, public ::testing::WithParamInterface<Case> {
 protected:
  std::shared_ptr<HandshakeQueue> queue_a = std::make_shared<HandshakeQueue>();
  std::shared_ptr<HandshakeQueue> queue_b = std::make_shared<HandshakeQueue>();
  Relay relay_a{sa("198.51.100.1:50000"), nullptr};
  Relay relay_b{sa("198.51.100.2:50000"), nullptr};
  Bytes flood_a;
  Bytes flood_b;

  void SetUp() override {
    UdpReceive::SetUp();
    for (auto [h, q] : {std::pair{&a, queue_a}, std::pair{&b, queue_b}}) {
      auto d = h->node.device->write();
      d->set_handshake_queue(q);
      *d->detected_local_ip().write() = kLocalIp;
    }
    if (GetParam().ways == Ways::WithRelays) {
      for (auto [h, r] : {std::pair{&a, &relay_a}, std::pair{&b, &relay_b}}) {
        r->socket = std::make_shared<FakeUdpSocket>(network, r->address, UDPSocket::Kind::Relayed);
        auto d = h->node.device->write();
        d->set_turn_socket(r->socket);
        d->set_relayed_address(r->address.ip(), r->address.port());
        d->set_relay_protocol(kRelayAuto);
      }
      learn(a, b, relay_b);
      learn(b, a, relay_a);
    }
    flood_a = stranger_initiation(a);
    flood_b = stranger_initiation(b);
  }

  // What the control plane tells `at` of `peer`: its public and relayed
  // addresses, the public one recommended.
  void learn(UdpHost& at, const UdpHost& peer, const Relay& peer_relay) {
    const auto update = noise::PeerAddressInfo::create(
        std::nullopt, peer.address, peer_relay.address, noise::AddressType::Public,
        noise::AddressType::None, noise::PathType::None, {3, 9, 2}, false, clock.wall_now());
    fallback_connectivity::update_addressinfo(*peer_of(at, peer)->read(), update,
                                              clock.wall_now());
  }

  // An initiation to `to` from a key it does not know: its mac1 is valid.
  Bytes stranger_initiation(const UdpHost& to) {
    const testing::Node stranger = testing::make_node("x", clock, random);
    noise::TunnConfig c;
    c.device_name = "x";
    c.static_private = std::make_shared<const handshakecert::PrivateKey>(stranger.private_key);
    c.peer_static_public = to.node.public_key;
    c.certificate = stranger.cert;
    c.peer_cert_public_key = to.node.cert_public_key();
    c.handshake_method = noise::HandshakeMethod::ClassicWireGuard;
    auto t = noise::Tunn::open(std::move(c), clock, random);
    EXPECT_TRUE(t.has_value());
    Bytes out(65535);
    return noise::testing::single_datagram(noise::handshake::format_handshake_initiation(
        *(*t)->write(), noise::HandshakeMethod::ClassicWireGuard, noise::kDefaultCpaKem, out,
        true));
  }

  // Receive passes (on each device's socket and relay) and the handshake
  // workers' turns until nothing is left.
  void deliver() {
    Bytes out(65535);
    for (int round = 0; round < 100; ++round) {
      bool any = false;
      for (auto [h, q, r] :
           {std::tuple{&a, queue_a, &relay_a}, std::tuple{&b, queue_b, &relay_b}}) {
        while (network->waiting(h->address) > 0) {
          pass(*h, *h->socket);
          any = true;
        }
        while (r->socket && network->waiting(r->address) > 0) {
          pass(*h, *r->socket);
          any = true;
        }
        while (auto job = q->pop(common::Nanos{0})) {
          handle_handshake_job(*h->node.device, *job, out);
          any = true;
        }
      }
      while (network->receive(kFlooder)) {  // the cookie replies to the flood
      }
      if (!any) return;
    }
    FAIL() << "the network did not settle";
  }

  // b's forced rekey as the daemon asks for it: expire_peer_session through
  // the text API (the sessions go, and the address fallback looks afresh).
  void expire_at_b() {
    const std::string reply =
        testing::api_call(*b.node.device,
                          "set=1\npublic_key=" + common::hex_encode(a.node.public_key.bytes()) +
                              "\npeer_cert_public_key=" + a.node.cert->public_key().as_hex() +
                              "\nexpire_peer_session=1\n\n")
            .text;
    ASSERT_EQ(reply, "errno=0\n\n");
    ASSERT_FALSE(current_session(b, a));
  }

  // An IPv4 packet from b (10.0.0.2) carrying `n` in its payload.
  static Bytes numbered(uint16_t n) {
    Bytes p = noise::testing::ip_packet(2, 64);
    p[40] = static_cast<uint8_t>(n >> 8);
    p[41] = static_cast<uint8_t>(n);
    return p;
  }
  // A numbered packet as a transport data message: header, the packet, tag.
  static constexpr size_t kNumberedDatagramSize = 16 + 64 + 16;
  static uint16_t number_of(const Bytes& p) { return static_cast<uint16_t>(p[40] << 8 | p[41]); }
};

// b's sessions go (a forced rekey) while the flood runs: every packet b sends
// from then on waits in its queue through the cookie round (one retry 5 s
// later; when b is flooded too, a's response draws a cookie from b as well,
// and the retry after that completes it) and arrives, in order, once the
// handshake is done: within those two retries, whatever ways the two have
// besides (a retry that left by another way would meet a cookie made for
// another address, and the round would start over). The rekey falls between
// two peer ticks, so a round that took a third retry would end more than the
// queue's 15 s lifetime after b queued its first packets.
TEST_P(CookieRound, QueuedPacketsArriveAfterTheHandshakeUnderFlood) {
  send(a, b, noise::testing::ip_packet(1));
  deliver();
  ASSERT_TRUE(current_session(b, a));
  const size_t before = a.tun->written().size();

  uint16_t sent = 0;
  uint16_t queued = 0;    // of those, sent while b had no session
  size_t rekeyed_at = 0;  // where b's rekey falls in the network's log
  for (common::Nanos t{0}; t < kRekeyAt + 17s; t += 50ms) {
    const auto step = t.count() / 50'000'000;
    if (step % 20 == 0) {
      for (UdpHost* h : {&a, &b}) h->node.device->read()->rate_limiter()->reset_count();
      for (uint64_t i = 0; i < kFloodPerSecond; ++i) {
        network->send({flood_a, kFlooder, a.address});
        if (GetParam().flood == Flood::Both) network->send({flood_b, kFlooder, b.address});
      }
    }
    if (t == kRekeyAt) {
      expire_at_b();
      rekeyed_at = network->sent().size();
    }
    if (step % 2 == 0 && t >= kRekeyAt && t < kRekeyAt + 8s) {
      if (!current_session(b, a)) ++queued;
      send(b, a, numbered(sent++));
    }
    deliver();
    // Held through the cookie round: the retry comes 5 s after the first.
    if (t == kRekeyAt + 4s) {
      EXPECT_EQ(a.tun->written().size(), before);
    }
    if (t == kRekeyAt + 11s) {
      EXPECT_EQ(a.tun->written().size() - before, sent) << "the cookie round took a third retry";
    }
    if (step % 5 == 0) {
      for (UdpHost* h : {&a, &b}) h->node.device->read()->peer_timers_tick(scratch);
      deliver();
    }
    clock.advance(50ms);
  }

  const auto of = [&](const UdpHost& h, const SocketAddress& s) {
    return s == h.address || s == (&h == &a ? relay_a : relay_b).address;
  };
  // Cookie replies from one device to the other, by any way.
  const auto cookies = [&](const UdpHost& from, const UdpHost& to) {
    size_t n = 0;
    for (const auto& d : network->sent()) {
      n += of(from, d.source) && of(to, d.destination) && d.bytes[0] == 3;
    }
    return n;
  };
  // The packets b queued leave by the way the response that completed the
  // handshake came, reversed: the way b's address choice had moved to
  // meanwhile may not carry them (a relayed way not set up yet would lose the
  // whole queue at once).
  ASSERT_GT(queued, 0);
  const std::vector<MemoryNetwork::Datagram> log = network->sent();
  std::optional<MemoryNetwork::Datagram> response;
  uint16_t checked = 0;
  for (size_t i = rekeyed_at; i < log.size(); ++i) {
    const MemoryNetwork::Datagram& d = log[i];
    if (of(a, d.source) && of(b, d.destination) && (d.bytes[0] == 2 || d.bytes[0] == 142)) {
      response = d;
    }
    if (response && checked < queued && of(b, d.source) && of(a, d.destination) &&
        d.bytes[0] == 4 && d.bytes.size() == kNumberedDatagramSize) {
      EXPECT_EQ(std::pair(d.source, d.destination),
                std::pair(response->destination, response->source))
          << "b's queued packet " << checked;
      ++checked;
    }
  }
  EXPECT_EQ(checked, queued);
  EXPECT_GE(cookies(a, b), 1u);
  EXPECT_EQ(cookies(b, a) >= 1, GetParam().flood == Flood::Both);
  ASSERT_TRUE(current_session(b, a));
  const std::vector<Bytes> written = a.tun->written();
  ASSERT_EQ(written.size() - before, sent);
  for (uint16_t n = 0; n < sent; ++n) EXPECT_EQ(number_of(written[before + n]), n);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, CookieRound,
    ::testing::Values(Case{Flood::Responder, Ways::Direct}, Case{Flood::Both, Ways::Direct},
                      Case{Flood::Responder, Ways::WithRelays},
                      Case{Flood::Both, Ways::WithRelays}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.flood == Flood::Responder ? "Responder" : "Both") +
             (info.param.ways == Ways::WithRelays ? "WithRelays" : "");
    });

}  // namespace
}  // namespace glenwick::device::udp_receive_testing
