// Two devices whose direct path is blocked, each with its own TURN relay, over
// an in-memory network with a fake clock: pings both ways every 100 ms, every
// receive pass and peer tick run in turn. Once the pair has found the relays,
// a minute of traffic must cost no more than a few echo probes: a peer's
// datagrams that reach us by the other way between the same two relays (its
// own socket into our relay, or its relay into our socket) are not a new
// network to probe. A pair that fell back on its own finds the direct way
// again on its own once it answers. And all along, the device status names
// the way each packet takes. A direct path that dies in one direction only
// moves each direction to a way that carries it, and both back when it heals.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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

class RelayedPairBase : public UdpReceive {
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
    fallback_connectivity::handle_echo_reply(*device, *p, {noise::probe_type::kEchoReply, 7, 0, 0},
                                             ArrivalWay{peer.address, false});
  }

  // a's first packet brings the tunnel up; then both sides are direct and
  // proved so, as after the bring-up's probe run, and have pinged 5 s.
  void connect_proved_direct() {
    clock.advance(1s);
    send(a, b, noise::testing::ip_packet(1));
    deliver();
    ASSERT_TRUE(current_session(a, b));
    run(1s);
    prove_direct(a, b);
    prove_direct(b, a);
    run(5s);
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
  // When each datagram of the network's record was sent (the clock after the
  // step that sent it), kept by run().
  std::vector<common::Nanos> sent_at;
  // Called after every step of run(), when set.
  std::function<void()> after_step;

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
      sent_at.resize(network->sent_count(), clock.now());
      if (after_step) after_step();
      clock.advance(50ms);
    }
  }

  // Both pair's own addresses, and their relays (ours first).
  const Relayed& relay_of(const UdpHost& h) const { return &h == &a ? relay_a : relay_b; }
  const UdpHost& other(const UdpHost& h) const { return &h == &a ? b : a; }

  // Whether `from` sends to `to` straight from its own socket to the other's
  // own address now, by its address choice.
  static bool sends_directly(const UdpHost& from, const UdpHost& to) {
    const auto choice = peer_of(from, to)->read()->recommendation(kAuto, false);
    return choice.address == to.address && choice.path == PathType::Direct;
  }

  // Probe requests that left either device since `from` (an index into the
  // network's record): all of them, or only those straight from a device's
  // own socket to the other's own address (`direct_only`: the checks of a
  // lost direct way, and a probe run's first requests).
  size_t probes_since(size_t from, bool direct_only = false) const {
    const Datagrams all = network->sent();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) {
      const Bytes& d = all[i].bytes;
      const bool direct = (all[i].source == a.address && all[i].destination == b.address) ||
                          (all[i].source == b.address && all[i].destination == a.address);
      n += d.size() == kProbeSize && d[0] == noise::kProtocolDataType && (direct || !direct_only);
    }
    return n;
  }
};

class RelayedPair : public RelayedPairBase, public ::testing::WithParamInterface<Block> {
 protected:
  // The direct path dies; the control plane then recommends the relays when
  // it sees the block.
  void block_direct_path() {
    network->block(a.address, b.address);
    if (GetParam() == Block::Announced) {
      learn(a, b, relay_b, AddressType::Relay);
      learn(b, a, relay_a, AddressType::Relay);
    }
  }
};

// Once the pair has settled on the relays, a minute of pings both ways costs
// at most one probe run (four requests) per device, far below one probe a
// second, and no ping is lost; when the direct path is back, so are they.
// After a silent block each device also checks the direct way (one request
// every kDirectCheckLongestWait), still below one probe a second for the
// pair; after an announced one nothing checks it.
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
  const size_t checks = probes_since(sent_before, true);
  EXPECT_LE(probes_since(sent_before) - checks, 8u);
  EXPECT_LE(checks, GetParam() == Block::Silent
                        ? 2 * (60s / noise::fallback_connectivity::kDirectCheckLongestWait + 1)
                        : 0);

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
  // The silent block takes a way that was found, as in the demo.
  ASSERT_NO_FATAL_FAILURE(connect_proved_direct());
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

// Which direction of the direct path dies.
enum class Dead : uint8_t { AToB, BToA };

// The direct path dies in one direction only, without a word from the control
// plane. `cut` is the side whose datagrams to the other's own address are
// lost (it still hears the other directly); `deaf` the side that hears
// nothing from it.
class OneWayLoss : public RelayedPairBase, public ::testing::WithParamInterface<Dead> {
 protected:
  UdpHost& cut() { return GetParam() == Dead::AToB ? a : b; }
  UdpHost& deaf() { return GetParam() == Dead::AToB ? b : a; }

  struct Delivered {
    size_t sent_ab = 0;
    size_t got_ab = 0;
    size_t sent_ba = 0;
    size_t got_ba = 0;
  };
  // run(`how_long`), counting the pings each way sent and arrived meanwhile.
  Delivered run_counting(common::Nanos how_long) {
    const size_t b_had = b.tun->written().size();
    const size_t a_had = a.tun->written().size();
    const uint32_t a_sent = ping_a;
    const uint32_t b_sent = ping_b;
    run(how_long);
    return {ping_a - a_sent, b.tun->written().size() - b_had, ping_b - b_sent,
            a.tun->written().size() - a_had};
  }

  // How often the data datagrams (pings and keep-alives) `from` sent since
  // the record's index `first` changed between the direct way (its own
  // socket to the other's own address) and a relayed one.
  size_t path_changes(const Datagrams& all, size_t first, const UdpHost& from) const {
    std::optional<bool> direct;
    size_t changes = 0;
    for (size_t i = first; i < all.size(); ++i) {
      const MemoryNetwork::Datagram& d = all[i];
      if (d.bytes[0] != noise::kDataType) continue;
      if (d.source != from.address && d.source != relay_of(from).address) continue;
      const bool now_direct = d.source == from.address && d.destination == other(from).address;
      changes += direct && *direct != now_direct;
      direct = now_direct;
    }
    return changes;
  }

  // When `from` sent probe requests straight to the other's own address
  // after `after` (ms after it).
  std::vector<int64_t> direct_requests_ms(const Datagrams& all, const UdpHost& from,
                                          common::Nanos after) const {
    std::vector<int64_t> at;
    for (size_t i = 0; i < std::min(all.size(), sent_at.size()); ++i) {
      const MemoryNetwork::Datagram& d = all[i];
      if (sent_at[i] <= after || d.bytes.size() != kProbeSize ||
          d.bytes[0] != noise::kProtocolDataType || d.source != from.address ||
          d.destination != other(from).address) {
        continue;
      }
      at.push_back((sent_at[i] - after).count() / 1'000'000);
    }
    return at;
  }

  // The data datagrams `from` sent since the record's index `first` straight
  // to the other's own address.
  size_t sent_directly(const Datagrams& all, size_t first, const UdpHost& from) const {
    size_t n = 0;
    for (size_t i = first; i < all.size(); ++i) {
      n += all[i].bytes[0] == noise::kDataType && all[i].source == from.address &&
           all[i].destination == other(from).address;
    }
    return n;
  }
};

// Pings both ways every 100 ms. The side cut off falls back to the relay on
// its own and stays there while the direct way is dead, even while the other
// side's packets still reach it directly; from 30 s after the loss every ping
// passes both ways and neither side changes its path more than once. While
// relayed, both sides check the direct way, the first time 2 s after each
// found the relay, then every 4 s; the peer's answer comes back the way the
// check went, so a way that carries one direction does not pass. When the
// dead direction heals, both are direct again within 10 s, no ping lost.
TEST_P(OneWayLoss, EachDirectionTakesAWayThatCarriesItAndBothComeBackWhenItHeals) {
  ASSERT_NO_FATAL_FAILURE(connect_proved_direct());
  ASSERT_TRUE(sends_directly(a, b) && sends_directly(b, a));

  network->block_one_way(cut().address, deaf().address);
  // When each side first found the peer relayed (a relayed detection).
  std::map<const UdpHost*, common::Nanos> found;
  after_step = [&] {
    for (const UdpHost* h : {&a, &b}) {
      const noise::PeerAddressInfo r = peer_of(*h, other(*h))->read()->addressinfo();
      const bool relayed = r.detected_use_addr == AddressType::Relay ||
                           (r.detected_use_addr != AddressType::None &&
                            r.chosen_path == PathType::UdpRelay);
      if (relayed) found.try_emplace(h, clock.now());
    }
  };
  run(30s);
  after_step = nullptr;

  const size_t steady_from = network->sent_count();
  const Delivered steady = run_counting(60s);
  EXPECT_EQ(steady.got_ab, steady.sent_ab);
  EXPECT_EQ(steady.got_ba, steady.sent_ba);
  Datagrams all = network->sent();
  for (const UdpHost* h : {&a, &b}) {
    SCOPED_TRACE(h->node.device->read()->name());
    EXPECT_LE(path_changes(all, steady_from, *h), 1u);
    ASSERT_TRUE(found.contains(h));
    const std::vector<int64_t> checks = direct_requests_ms(all, *h, found.at(h));
    ASSERT_GE(checks.size(), 15u) << ::testing::PrintToString(checks);
    EXPECT_GE(checks[0], 2000);
    EXPECT_LE(checks[0], 2250);
    for (size_t i = 1; i < checks.size(); ++i) {
      EXPECT_EQ(checks[i] - checks[i - 1], 4000) << ::testing::PrintToString(checks);
    }
  }
  EXPECT_FALSE(sends_directly(cut(), deaf()));

  // The deaf side takes the direct way for working, the mistake an answer
  // by another way once made it make: its packets reach the other directly,
  // which must still not send by the dead direction.
  prove_direct(deaf(), cut());
  const size_t misled_from = network->sent_count();
  const Delivered misled = run_counting(10s);
  EXPECT_EQ(misled.got_ab, misled.sent_ab);
  EXPECT_EQ(misled.got_ba, misled.sent_ba);
  all = network->sent();
  EXPECT_GT(sent_directly(all, misled_from, deaf()), 0u);
  EXPECT_EQ(sent_directly(all, misled_from, cut()), 0u);

  network->unblock(cut().address, deaf().address);
  const Delivered healed = run_counting(10s);
  EXPECT_EQ(healed.got_ab, healed.sent_ab);
  EXPECT_EQ(healed.got_ba, healed.sent_ba);
  for (const auto& [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_TRUE(sends_directly(*from, *to))
        << peer_of(*from, *to)->read()->addressinfo().debug_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, OneWayLoss, ::testing::Values(Dead::AToB, Dead::BToA),
                         [](const ::testing::TestParamInfo<Dead>& info) {
                           return info.param == Dead::AToB ? "AToB" : "BToA";
                         });

// In-tunnel probes between two devices that each have a relay.
class EchoWays : public RelayedPairBase {
 protected:
  // `plain` sealed as protocol data in from's session with `to`, arriving
  // from `source` at `at` (one of to's transports), and handled there.
  void arrive(const UdpHost& from, UdpHost& to, std::span<const uint8_t> plain,
              const SocketAddress& source, const std::shared_ptr<FakeUdpSocket>& at) {
    Bytes datagram(plain.size() + 32);
    auto sealed = current_session(from, to)->encrypt_packet(plain, datagram, 5);
    ASSERT_TRUE(sealed.has_value());
    network->send({{sealed->begin(), sealed->end()}, source, at->local()});
    pass(to, *at);
  }
};

// An echo request is answered the way it came: to its source, through the
// responder's relay when it came through it, else from its own socket,
// whatever way the responder's own packets to the peer take. And on the
// asking side only an answer that came back by the way its request went
// proves that way: one by another way leaves the request unanswered.
TEST_F(EchoWays, AnAnswerGoesBackTheWayItsRequestCameAndOnlySuchAnAnswerCounts) {
  send(a, b, noise::testing::ip_packet(1));
  deliver();
  ASSERT_TRUE(current_session(a, b) && current_session(b, a));
  struct Case {
    const char* name;
    SocketAddress source;  // where a's request came from, at b
    bool through_b_relay;  // it came through b's relay, else into b's socket
  };
  const std::vector<Case> cases = {
      {"a's socket into b's", a.address, false},
      {"a's relay into b's socket", relay_a.address, false},
      {"a's socket through b's relay", a.address, true},
      {"both relays", relay_a.address, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = noise::encode_echo_request(b.node.device->read()->build_protocol_request(
        noise::probe_type::kEchoRequest, 11, 1, noise::kEchoValidityMsec));
    (void)take_sent();
    arrive(a, b, request, c.source, c.through_b_relay ? relay_b.socket : b.socket);
    Datagrams replies = take_sent();
    std::erase_if(replies, [&](const MemoryNetwork::Datagram& d) { return d.source == c.source; });
    ASSERT_EQ(replies.size(), 1u);  // the request itself aside
    EXPECT_EQ(replies[0].bytes.size(), noise::kProbeReplySize + 32);
    EXPECT_EQ(replies[0].source, c.through_b_relay ? relay_b.address : b.address);
    EXPECT_EQ(replies[0].destination, c.source);
    (void)network->receive(replies[0].destination);  // not delivered
  }

  // a asked b's own address from its own socket; b's answer comes through
  // a's relay, then into a's socket.
  {
    auto p = peer_of(a, b)->read();
    auto e = p->endpoint.write();
    e->addressinfo.probing = true;
    e->addressinfo.pending_probe_packets = {
        {0, 7, 0, PathType::Direct, b.address, AddressType::Public, 5000}};
  }
  const auto reply = noise::encode_echo_reply({noise::probe_type::kEchoReply, 7, 0, 0});
  arrive(b, a, reply, b.address, relay_a.socket);
  EXPECT_EQ(peer_of(a, b)->read()->addressinfo().detected_use_addr, AddressType::None);
  EXPECT_EQ(peer_of(a, b)->read()->addressinfo().pending_probe_packets.size(), 1u);
  arrive(b, a, reply, b.address, a.socket);
  const noise::PeerAddressInfo r = peer_of(a, b)->read()->addressinfo();
  EXPECT_EQ(r.detected_use_addr, AddressType::Public);
  EXPECT_EQ(r.chosen_path, PathType::Direct);
}

}  // namespace
}  // namespace glenwick::device::udp_receive_testing
