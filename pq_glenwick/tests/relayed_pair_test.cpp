// Two devices whose direct path is blocked, each with its own TURN relay, over
// an in-memory network with a fake clock: pings both ways every 100 ms, every
// receive pass and peer tick run in turn. Once the pair has found the relays,
// a minute of traffic must cost no more than a few echo probes: a peer's
// datagrams that reach us by the other way between the same two relays (its
// own socket into our relay, or its relay into our socket) are not a new
// network to probe. A pair that fell back on its own finds the direct way
// again on its own once it answers. And all along, the device status names
// the way each packet takes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "pq_glenwick/src/api/api_get.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/tests/udp_receive_fixture.h"

namespace glenwick::device::udp_receive_testing {
namespace {

using noise::AddressType;
using noise::PathType;
using namespace std::chrono_literals;

constexpr uint8_t kAuto = 2;
const common::IpAddress kLocalIp = common::IpAddress::v4({192, 168, 1, 10});
// A probe request (echo, latency poll or failover check) sealed as protocol
// data: 16 bytes of header, 94 of request, 16 of tag.
constexpr size_t kProbeSize = 126;

struct Relayed {
  SocketAddress address;
  std::shared_ptr<FakeUdpSocket> socket;
};

// The pings whose way was checked against the device status read just before
// each left: how many went through the sender's relay and how many from its
// own socket, how many the status named wrongly, and the first of those.
struct Ways {
  size_t relayed = 0;
  size_t direct = 0;
  size_t wrong = 0;
  std::vector<std::string> first_wrong;
};

// After a block the control plane announces (it recommends the relays) or
// one it does not see (the tunnels find the relays on their own).
enum class Block : uint8_t { Announced, Silent };

class RelayedPair : public UdpReceive, public ::testing::WithParamInterface<Block> {
 protected:
  Relayed relay_a{sa("198.51.100.1:50000"), nullptr};
  Relayed relay_b{sa("198.51.100.2:50000"), nullptr};
  uint32_t ping_a = 0;  // pings a sent, and b received (b.tun), so far
  uint32_t ping_b = 0;

  void SetUp() override {
    UdpReceive::SetUp();
    for (auto [h, r] : {std::pair{&a, &relay_a}, std::pair{&b, &relay_b}}) {
      r->socket = std::make_shared<FakeUdpSocket>(network, r->address, UDPSocket::Kind::Relayed);
      auto d = h->node.device->write();
      d->set_turn_socket(r->socket);
      d->set_relayed_address(r->address.ip(), r->address.port());
      d->set_relay_protocol(kAuto);
      *d->detected_local_ip().write() = kLocalIp;
    }
    // Each knows the other's public and relayed address.
    learn(a, b, relay_b, AddressType::Public);
    learn(b, a, relay_a, AddressType::Public);
  }

  // What the control plane tells `at` of `peer`: its public and relayed
  // addresses, and which to use.
  void learn(UdpHost& at, const UdpHost& peer, const Relayed& peer_relay,
             AddressType recommended) {
    const auto update = noise::PeerAddressInfo::create(
        std::nullopt, peer.address, peer_relay.address, recommended, AddressType::None,
        PathType::None, {3, 9, 2}, false, clock.wall_now());
    fallback_connectivity::update_addressinfo(*peer_of(at, peer)->read(), update,
                                              clock.wall_now());
  }

  // The direct path dies; the control plane then recommends the relays when
  // it sees the block.
  void block_direct_path() {
    network->block(a.address, b.address);
    if (GetParam() == Block::Announced) {
      learn(a, b, relay_b, AddressType::Relay);
      learn(b, a, relay_a, AddressType::Relay);
    }
  }

  // What a probe run leaves when the peer's own address answered first: the
  // echo reply from `peer` matched the request `at` sent it directly.
  void prove_direct(UdpHost& at, const UdpHost& peer) {
    const auto device = at.node.device->read();
    const auto p = peer_of(at, peer)->read();
    {
      auto e = p->endpoint.write();
      e->addressinfo.probing = true;
      e->addressinfo.pending_probe_packets = {
          {0, 7, 0, PathType::Direct, peer.address, AddressType::Public, 5000}};
    }
    fallback_connectivity::handle_echo_reply(*device, *p, {noise::probe_type::kEchoReply, 7, 0, 0});
  }

  // Every datagram in flight reaches its transport's receive pass (bounded).
  void deliver() {
    const std::vector<std::pair<UdpHost*, std::shared_ptr<FakeUdpSocket>>> transports = {
        {&a, a.socket}, {&a, relay_a.socket}, {&b, b.socket}, {&b, relay_b.socket}};
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      for (auto& [h, socket] : transports) {
        while (network->waiting(socket->local()) > 0) {
          pass(*h, *socket);
          any = true;
        }
      }
      if (!any) return;
    }
    FAIL() << "the network did not settle";
  }

  // Counted while set.
  std::optional<Ways> ways;

  // The value of `key` in the get reply of `at` (one peer); none when absent.
  static std::optional<std::string> status_value(const UdpHost& at, std::string_view key) {
    std::string reply;
    api::api_get(*at.node.device->read(), reply);
    const std::string start = fmt::format("\n{}=", key);
    const size_t from = reply.find(start);
    if (from == std::string::npos) return std::nullopt;
    const size_t value = from + start.size();
    return reply.substr(value, reply.find('\n', value) - value);
  }

  // One ping from `from`, checked against from's status while `ways` is set.
  void ping(UdpHost& from, const UdpHost& to, const Relayed& from_relay, uint8_t fill) {
    if (!ways) return send(from, to, noise::testing::ip_packet(fill));
    const std::string said =
        fmt::format("{} relayed={}", status_value(from, "endpoint").value_or("-"),
                    status_value(from, "is_relayed_addr").value_or("-"));
    const size_t before = network->sent().size();
    send(from, to, noise::testing::ip_packet(fill));
    const Datagrams sent = network->sent();
    for (size_t i = before; i < sent.size(); ++i) {
      const MemoryNetwork::Datagram& d = sent[i];
      if (d.bytes[0] != noise::kDataType) continue;
      const bool relayed = d.source == from_relay.address;
      ++(relayed ? ways->relayed : ways->direct);
      const std::string took = fmt::format("{} relayed={}", d.destination, relayed);
      if (said == took) continue;
      if (++ways->wrong <= 5) {
        ways->first_wrong.push_back(fmt::format("{} at {} ms: status {}, packet {}",
                                                from.node.device->read()->name(),
                                                clock.now().count() / 1'000'000, said, took));
      }
    }
  }

  // `duration` of pings both ways every 100 ms, with every 250 ms each
  // device's peer tick (and every second its handshake limiter's reset).
  void run(common::Nanos duration) {
    for (common::Nanos t{0}; t < duration; t += 50ms) {
      const auto step = t.count() / 50'000'000;
      if (step % 2 == 0) {
        ping(a, b, relay_a, 1);
        ping(b, a, relay_b, 2);
        ping_a++;
        ping_b++;
      }
      deliver();
      if (step % 5 == 0) {
        for (UdpHost* h : {&a, &b}) h->node.device->read()->peer_timers_tick(scratch);
        deliver();
      }
      if (step % 20 == 0) {
        for (UdpHost* h : {&a, &b}) h->node.device->read()->rate_limiter()->reset_count();
      }
      clock.advance(50ms);
    }
  }

  // Probe requests that left either device since `from` (an index into the
  // network's record).
  size_t probes_since(size_t from) const {
    const Datagrams all = network->sent();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) {
      const Bytes& d = all[i].bytes;
      n += d.size() == kProbeSize && d[0] == noise::kProtocolDataType;
    }
    return n;
  }
};

// Once the pair has settled on the relays, a minute of pings both ways costs
// at most one probe run (four requests) per device, far below one probe a
// second, and no ping is lost; when the direct path is back, so are they.
TEST_P(RelayedPair, ProbesAtMostOnceAMinuteWhileRelayedWithTraffic) {
  // a's first packet brings the tunnel up (one initiator: two crossing
  // initiations would each be answered to a handshake already replaced).
  send(a, b, noise::testing::ip_packet(1));
  deliver();
  ASSERT_TRUE(current_session(a, b));
  ASSERT_EQ(b.tun->written().size(), 1u);
  run(5s);  // direct
  ASSERT_EQ(b.tun->written().size(), 1 + ping_a);

  block_direct_path();
  run(40s);  // the silent fallback takes about 20 s
  // Runs for `how_long`; every ping sent meanwhile arrives, both ways.
  const auto every_ping_arrives_during = [&](auto how_long) {
    const size_t b_had = b.tun->written().size();
    const size_t a_had = a.tun->written().size();
    const uint32_t pinged = ping_a;
    run(how_long);
    EXPECT_EQ(b.tun->written().size() - b_had, ping_a - pinged);
    EXPECT_EQ(a.tun->written().size() - a_had, ping_b - pinged);
  };
  const size_t sent_before = network->sent().size();
  every_ping_arrives_during(60s);
  // Each takes a way through one relay: the peer's relayed address straight
  // from its own socket, or the peer's own address through its relay.
  for (const auto& [at, peer, peer_relay] :
       {std::tuple{&a, &b, &relay_b}, std::tuple{&b, &a, &relay_a}}) {
    const noise::PeerAddressInfo r = peer_of(*at, *peer)->read()->addressinfo();
    EXPECT_TRUE((r.return_path == PathType::UdpRelay && r.return_address == peer->address) ||
                (r.return_path == PathType::Direct && r.return_address == peer_relay->address))
        << r.debug_text();
  }
  EXPECT_LE(probes_since(sent_before), 8u);

  // The way back: the path opens again and the control plane recommends the
  // public addresses. Both sides are direct again within 10 s, and no ping
  // is lost on the way.
  network->unblock(a.address, b.address);
  learn(a, b, relay_b, AddressType::Public);
  learn(b, a, relay_a, AddressType::Public);
  every_ping_arrives_during(10s);
  for (const auto& [at, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const noise::PeerAddressInfo r = peer_of(*at, *peer)->read()->addressinfo();
    EXPECT_EQ(r.return_address, peer->address) << r.debug_text();
    EXPECT_EQ(r.return_path, PathType::Direct) << r.debug_text();
  }
}

// The direct path opens again and the control plane says nothing. After a
// silent block the pair finds the way back on its own, by the paced check of
// the direct way, within 10 s and with no ping lost; the checks while
// relayed stay far below a probe a second. A relay the control plane
// recommended stays until its next update: nothing checks the direct way.
TEST_P(RelayedPair, TheDirectWayComesBackWithoutAWordFromTheControlPlane) {
  // Direct and proved so, as after the bring-up's probe run: the silent block
  // then takes a way that was found, as in the demo.
  clock.advance(1s);
  send(a, b, noise::testing::ip_packet(1));
  deliver();
  ASSERT_TRUE(current_session(a, b));
  run(1s);
  prove_direct(a, b);
  prove_direct(b, a);
  run(5s);
  block_direct_path();
  run(40s);
  const size_t sent_before = network->sent().size();
  run(30s);
  const size_t relayed_probes = probes_since(sent_before);
  for (const auto& [at, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const auto to = peer_of(*at, *peer)->read()->recommendation(kAuto, false);
    ASSERT_TRUE(to.address != peer->address || to.path == PathType::UdpRelay);
  }

  network->unblock(a.address, b.address);
  const size_t b_had = b.tun->written().size();
  const size_t a_had = a.tun->written().size();
  const uint32_t pinged = ping_a;
  run(10s);
  EXPECT_EQ(b.tun->written().size() - b_had, ping_a - pinged);
  EXPECT_EQ(a.tun->written().size() - a_had, ping_b - pinged);
  for (const auto& [at, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const SharedPeer p = peer_of(*at, *peer);
    const auto to = p->read()->recommendation(kAuto, false);
    const bool direct = to.address == peer->address && to.path == PathType::Direct;
    EXPECT_EQ(direct, GetParam() == Block::Silent) << p->read()->addressinfo().debug_text();
  }
  // After the silent block each device checks the direct way at most every
  // kDirectCheckLongestWait; the announced relay sends nothing.
  const size_t checks =
      GetParam() == Block::Silent
          ? 2 * (30s / noise::fallback_connectivity::kDirectCheckLongestWait + 1)
          : 0;
  EXPECT_LE(relayed_probes, checks);
}

// The device status says where packets to the peer go (endpoint) and whether
// they leave through the device's own relay (is_relayed_addr): before every
// ping, both ways, direct, through the switch to the relays, relayed, and
// back.
TEST_P(RelayedPair, TheStatusNamesTheWayEachPacketTakes) {
  send(a, b, noise::testing::ip_packet(1));
  deliver();
  ASSERT_TRUE(current_session(a, b));
  ways.emplace();
  run(5s);
  block_direct_path();
  run(40s);
  const Ways relayed_phase = *ways;
  network->unblock(a.address, b.address);
  learn(a, b, relay_b, AddressType::Public);
  learn(b, a, relay_a, AddressType::Public);
  run(10s);
  // Both ways were taken, so both answers were checked.
  EXPECT_GT(relayed_phase.relayed, 100u);
  EXPECT_GT(ways->direct - relayed_phase.direct, 100u);
  EXPECT_EQ(ways->wrong, 0u) << ::testing::PrintToString(ways->first_wrong);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RelayedPair, ::testing::Values(Block::Announced, Block::Silent),
                         [](const ::testing::TestParamInfo<Block>& info) {
                           return info.param == Block::Announced ? "Announced" : "Silent";
                         });

}  // namespace
}  // namespace glenwick::device::udp_receive_testing
