// The peer tick of one device with peers whose sessions are installed
// directly (no handshake): each test reads what left its in-memory sockets and
// opens the probes with the peer's side of the session.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::device {
namespace {

using common::SocketAddress;
using noise::AddressType;
using noise::PathType;
using noise::PeerAddressInfo;
using noise::ProtocolVersion;
using testing::FakeUdpSocket;
using testing::MemoryNetwork;
using Datagrams = std::vector<MemoryNetwork::Datagram>;

using test_values::sa;

using test_values::kLan;
using test_values::kOwn4;
using test_values::kOwn6;
using test_values::kOwnRelay;
using test_values::kPublic;
using test_values::kRelay;
const common::IpAddress kLocalIp = common::IpAddress::v4({192, 168, 1, 10});
constexpr common::Millis kTick{250};

PeerAddressInfo info(std::optional<SocketAddress> lan, std::optional<SocketAddress> pub,
                     std::optional<SocketAddress> rel, ProtocolVersion version = {3, 9, 2},
                     bool open_public_port = false) {
  return PeerAddressInfo::create(lan, pub, rel, AddressType::None, AddressType::None,
                                 PathType::None, version, open_public_port,
                                 common::Seconds(1'699'999'000));
}

common::SecretArray<32> key(uint8_t fill) {
  std::array<uint8_t, 32> k{};
  k.fill(fill);
  return common::SecretArray<32>(std::span<const uint8_t, 32>(k));
}

class PeerTimers : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{11};
  testing::Node self = testing::make_node("wg0", clock, random);
  std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
  std::shared_ptr<FakeUdpSocket> udp4 = std::make_shared<FakeUdpSocket>(net, kOwn4);
  std::shared_ptr<FakeUdpSocket> udp6 = std::make_shared<FakeUdpSocket>(net, kOwn6);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(65535);
  std::vector<testing::Node> others;

  void SetUp() override {
    auto d = self.device->write();
    d->set_transports(udp4, udp6);
    *d->detected_local_ip().write() = kLocalIp;
  }

  SharedPeer add_peer(const std::string& name, const PeerAddressInfo& addressinfo) {
    others.push_back(testing::make_node(name, clock, random));
    PeerUpdate u = testing::add_update(self, others.back(), name);
    u.addressinfo = addressinfo;
    auto d = self.device->write();
    EXPECT_TRUE(d->update_peer(std::move(u)));
    return d->find_peer(others.back().public_key);
  }

  // Installs a session as if this side had initiated a handshake; returns the
  // peer's side of it.
  static std::shared_ptr<noise::Session> give_session(const SharedPeer& peer) {
    const uint32_t ours = peer->read()->index << 8;
    const uint32_t theirs = 0x7700;
    peer->read()->current_tunnel()->write()->install_session(
        std::make_shared<noise::Session>(ours, theirs, key(1), key(2)), true);
    return std::make_shared<noise::Session>(theirs, ours, key(2), key(1));
  }

  static bool has_session(const SharedPeer& peer) {
    auto t = peer->read()->current_tunnel();
    auto g = t->read();
    return *g->session(g->current_session_index() & 7)->read() != nullptr;
  }

  void tick() { self.device->read()->peer_timers_tick(scratch); }

  Datagrams take_sent() {
    auto all = net->sent();
    Datagrams fresh(all.begin() + static_cast<ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // Opens a protocol-data datagram with the peer's side of the session.
  static noise::ProtocolMessageEchoRequest open_probe(noise::Session& theirs,
                                                      const MemoryNetwork::Datagram& d) {
    auto packet = noise::parse_data_packet(d.bytes);
    EXPECT_TRUE(packet.has_value());
    EXPECT_EQ(d.bytes[0], noise::kProtocolDataType);
    std::vector<uint8_t> plain(d.bytes.size());
    auto opened = theirs.decrypt_packet(*packet, plain);
    EXPECT_TRUE(opened.has_value());
    auto request = noise::parse_echo_request(*opened);
    EXPECT_TRUE(request.has_value());
    return *request;
  }

 private:
  size_t seen_ = 0;
};

TEST_F(PeerTimers, RunsWithTheIpv4SocketAndALocalAddressOnly) {
  struct Case {
    bool udp4;
    bool udp6;
    bool local_ip;
    bool runs;
  };
  const std::vector<Case> cases = {
      {true, true, false, false},  // no outbound address: nothing, not even timers
      {false, true, true, false},  // nowhere to send from
      {true, false, true, true},   // a host without IPv6 still runs everything
      {true, true, true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Named with fmt::format: g++ 12 at -O3 mistakes the front insert inlined
    // from "p" + std::string for an overlapping copy (a false -Wrestrict).
    const SharedPeer peer =
        add_peer(fmt::format("p{}", i), info(std::nullopt, kPublic, std::nullopt));
    (void)give_session(peer);
    {
      auto d = self.device->write();
      d->set_transports(c.udp4 ? udp4 : nullptr, c.udp6 ? udp6 : nullptr);
      *d->detected_local_ip().write() =
          c.local_ip ? std::optional<common::IpAddress>(kLocalIp) : std::nullopt;
      *d->lan_ip().write() = std::nullopt;
      d->peers_to_poll().lock()->insert("ghost");
    }
    // Past REJECT_AFTER_TIME: a timer step would drop the session.
    clock.advance(common::Seconds(181));
    tick();
    auto d = self.device->read();
    EXPECT_EQ(*d->lan_ip().read(), c.runs ? std::optional(kLocalIp) : std::nullopt) << i;
    EXPECT_EQ(has_session(peer), !c.runs) << i;
    EXPECT_EQ(d->poll_attempts().lock()->count("ghost"), c.runs ? 1u : 0u) << i;
    d->poll_attempts().lock()->clear();
    // The IPv4 case also detected the peer's only route at once.
    if (c.runs) {
      EXPECT_EQ(peer->read()->addressinfo().detected_use_addr, AddressType::Public) << i;
    }
    // Clean slate for the next case: only this case's peer is looked at.
    auto held = d->update_lock().lock();
    peer->read()->expire_session();
  }
}

TEST_F(PeerTimers, RelayChangeSendsKeepalivesOnLiveSessionsOnly) {
  const SharedPeer live = add_peer("live", info(std::nullopt, kPublic, std::nullopt));
  const SharedPeer idle = add_peer("idle", info(std::nullopt, kRelay, std::nullopt));
  (void)give_session(live);
  tick();  // settles the local address and the single routes
  {
    auto e = live->read()->endpoint.write();
    e->addressinfo.return_address = kPublic;
    e->addressinfo.return_path = PathType::Direct;
    e->addressinfo.last_return_update = clock.wall_now();
  }
  (void)take_sent();

  {
    // The relay transport got an allocation.
    auto d = self.device->read();
    *d->relayed_ip().write() = kOwnRelay.ip();
    *d->relayed_port().write() = kOwnRelay.port();
  }
  tick();
  const Datagrams sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kPublic);
  EXPECT_EQ(sent[0].bytes.size(), 32u);  // an empty data packet: a keep-alive
  EXPECT_EQ(sent[0].bytes[0], noise::kDataType);
  // The peer without a session got nothing queued and no handshake started.
  EXPECT_EQ(idle->read()->current_tunnel()->write()->queued_packet_count(), 0u);
  // A network change forgets the return addresses.
  EXPECT_FALSE(live->read()->addressinfo().return_address.has_value());

  tick();
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(PeerTimers, LatencyPollIsSentOnceAndRemembered) {
  const SharedPeer peer = add_peer("x", info(std::nullopt, kPublic, std::nullopt));
  const auto theirs = give_session(peer);
  tick();
  (void)take_sent();
  const std::string id = peer->read()->endpoint_id();
  self.device->read()->peers_to_poll().lock()->insert(id);
  tick();
  tick();
  const Datagrams sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kPublic);
  const auto request = open_probe(*theirs, sent[0]);
  EXPECT_EQ(request.message_type, noise::probe_type::kLatencyPollRequest);
  EXPECT_EQ(request.validity_msec, 10000);

  const auto polls = peer->read()->endpoint.read()->latencyinfo;
  ASSERT_EQ(polls.pending_poll_packets.size(), 1u);
  const noise::PendingProbePacket& p = polls.pending_poll_packets[0];
  EXPECT_EQ(p.packet_id, request.packet_id);
  EXPECT_EQ(p.sequence_id, 0u);
  EXPECT_EQ(p.sent_micros, request.initiator_timestamp_on_sending_micros);
  EXPECT_EQ(p.address, kPublic);
  EXPECT_EQ(p.address_type, AddressType::Public);
  EXPECT_EQ(polls.current_sequence_id, 1u);
  EXPECT_TRUE(self.device->read()->peers_to_poll().lock()->empty());

  // Polled again 10 s later: the first poll has expired and is dropped.
  clock.advance(common::Seconds(10));
  self.device->read()->peers_to_poll().lock()->insert(id);
  tick();
  const auto later = peer->read()->endpoint.read()->latencyinfo;
  ASSERT_EQ(later.pending_poll_packets.size(), 1u);
  EXPECT_EQ(later.pending_poll_packets[0].sequence_id, 1u);
}

TEST_F(PeerTimers, UnsendableLatencyPollGivesUpOnTheFifthPass) {
  struct Case {
    std::string id;
    bool session;
    std::optional<std::string> reason;  // the fifth pass's first warning
  };
  const SharedPeer no_address = add_peer("na", info(std::nullopt, std::nullopt, std::nullopt));
  (void)give_session(no_address);
  const SharedPeer no_session = add_peer("ns", info(std::nullopt, kPublic, std::nullopt));
  const std::vector<Case> cases = {
      {"ghost", false, "Failed to send latency poll packets: peer not found by endpoint_id ghost"},
      {no_address->read()->endpoint_id(), true,
       "Failed to send latency poll packets: no address found for peer na"},
      {no_session->read()->endpoint_id(), false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scoped(sink);
    self.device->read()->peers_to_poll().lock()->insert(c.id);
    const std::string given_up =
        "Poll failed - will not re-poll peer " + c.id + " for latency until next requested";
    for (uint32_t pass = 1; pass <= 4; ++pass) {
      tick();
      EXPECT_FALSE(sink->contains("Failed to send latency poll")) << c.id;
      EXPECT_FALSE(sink->contains(given_up)) << c.id;
      EXPECT_EQ(self.device->read()->poll_attempts().lock()->at(c.id), pass) << c.id;
      EXPECT_EQ(self.device->read()->peers_to_poll().lock()->count(c.id), 1u) << c.id;
    }
    tick();
    size_t warnings = 0;
    for (const auto& line : sink->lines()) {
      if (line.level == common::log::Level::Warn && line.target == "glenwick::device::poll_peer")
        ++warnings;
    }
    EXPECT_EQ(warnings, c.reason ? 2u : 1u) << c.id;
    if (c.reason) {
      EXPECT_TRUE(sink->contains(*c.reason)) << c.id;
    }
    EXPECT_TRUE(sink->contains(given_up)) << c.id;
    EXPECT_EQ(self.device->read()->peers_to_poll().lock()->count(c.id), 0u) << c.id;
    EXPECT_EQ(self.device->read()->poll_attempts().lock()->count(c.id), 0u) << c.id;
  }
  // None of these passes sent a poll.
  for (const auto& d : take_sent()) EXPECT_NE(d.bytes[0], noise::kProtocolDataType);
}

TEST_F(PeerTimers, IdlePeerIsCheckedThenMarkedUnresponsive) {
  struct Case {
    std::optional<uint64_t> measurement;
    int64_t threshold_ms;
    uint16_t limit;
  };
  const std::vector<Case> cases = {
      {1500, 1500, 10},
      {200, 300, 5},
      {std::nullopt, 300, 5},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const SharedPeer peer =
        add_peer(fmt::format("i{}", i), info(std::nullopt, kPublic, std::nullopt));
    const auto theirs = give_session(peer);  // the last datagram "received" now
    {
      auto e = peer->read()->endpoint.write();
      e->exposes_matching_subnet = true;
      e->latencyinfo.latest_measurement_msec = c.measurement;
    }
    tick();
    (void)take_sent();
    clock.advance(common::Millis(c.threshold_ms - 1));
    tick();
    EXPECT_EQ(peer->read()->endpoint.read()->failoverinfo.aliveness_request_cycles, 0) << i;
    clock.advance(common::Millis(1));

    std::vector<common::MonoTime> checks;
    for (int pass = 0; pass < 200; ++pass) {
      tick();
      for (const auto& d : take_sent()) {
        if (d.destination != kPublic) continue;
        const auto request = open_probe(*theirs, d);
        EXPECT_EQ(request.message_type, noise::probe_type::kFailoverCheckRequest);
        checks.push_back(clock.now());
      }
      if (peer->read()->endpoint.read()->failoverinfo.failover_status ==
          FailoverStatus::Unresponsive)
        break;
      EXPECT_EQ(peer->read()->endpoint.read()->failoverinfo.failover_status,
                FailoverStatus::Unknown);
      clock.advance(kTick);
    }
    {
      auto e = peer->read()->endpoint.write();
      EXPECT_EQ(e->failoverinfo.failover_status, FailoverStatus::Unresponsive) << i;
      EXPECT_EQ(e->failoverinfo.aliveness_request_cycles, c.limit) << i;
      EXPECT_FALSE(e->latencyinfo.latest_measurement_msec.has_value()) << i;
      e->exposes_matching_subnet = false;  // out of the next case's way
    }
    ASSERT_EQ(checks.size(), 5u) << i;
    for (size_t k = 1; k < checks.size(); ++k) {
      EXPECT_EQ(checks[k] - checks[k - 1], common::Millis(500)) << i;
    }
  }
}

TEST_F(PeerTimers, AlivenessCheckIsDueAfterTheWallClockWentBack) {
  const SharedPeer peer = add_peer("x", info(std::nullopt, kPublic, std::nullopt));
  (void)give_session(peer);
  peer->read()->endpoint.write()->exposes_matching_subnet = true;
  tick();
  clock.advance(common::Millis(300));
  tick();
  EXPECT_EQ(peer->read()->endpoint.read()->failoverinfo.aliveness_request_cycles, 1);
  clock.set_wall(clock.wall_now() - common::Seconds(3600));
  clock.advance(kTick);
  tick();
  EXPECT_EQ(peer->read()->endpoint.read()->failoverinfo.aliveness_request_cycles, 2);
}

TEST_F(PeerTimers, EchoProbeRuns) {
  const SocketAddress v6_relay = sa("[2001:db8::7]:49152");
  struct Case {
    std::string name;
    PeerAddressInfo addressinfo;
    bool own_public_ip;               // the device's public IP is the peer's
    std::vector<SocketAddress> sent;  // in order
    AddressType detected;
    bool probing;
  };
  const std::vector<Case> cases = {
      {"old", info(kLan, kPublic, kRelay, {3, 5, 9}), true, {}, AddressType::None, false},
      {"open", info(kLan, kPublic, kRelay, {3, 9, 2}, true), true, {}, AddressType::None, false},
      {"single", info(kLan, kPublic, std::nullopt), false, {}, AddressType::Public, false},
      {"three",
       info(kLan, kPublic, kRelay),
       true,
       {kLan, kPublic, kRelay},
       AddressType::None,
       true},
      // No IPv6 socket: that route is skipped, the run goes on.
      {"nov6", info(std::nullopt, kPublic, v6_relay), false, {kPublic}, AddressType::None, true},
  };
  for (const Case& c : cases) {
    {
      auto d = self.device->write();
      d->set_relay_protocol(c.name == "open" ? 2 : 0);  // auto for the open port
      d->set_transports(udp4, c.name == "nov6" ? nullptr : udp6);
      *d->public_ip().write() = c.own_public_ip ? std::optional(kPublic.ip()) : std::nullopt;
    }
    const SharedPeer peer = add_peer(c.name, c.addressinfo);
    const auto theirs = give_session(peer);
    // Every tick sees the peer's record as undetected: three passes start at
    // most one run.
    for (int pass = 0; pass < 3; ++pass) tick();
    const Datagrams sent = take_sent();
    ASSERT_EQ(sent.size(), c.sent.size()) << c.name;
    const noise::PeerAddressInfo r = peer->read()->addressinfo();
    EXPECT_EQ(r.detected_use_addr, c.detected) << c.name;
    EXPECT_EQ(r.probing, c.probing) << c.name;
    if (c.detected != AddressType::None) {
      EXPECT_EQ(r.chosen_path, PathType::Direct) << c.name;
    }
    ASSERT_EQ(r.pending_probe_packets.size(), c.sent.size()) << c.name;
    std::set<uint32_t> ids;
    for (size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(sent[k].destination, c.sent[k]) << c.name;
      EXPECT_EQ(sent[k].source, kOwn4) << c.name;
      const auto request = open_probe(*theirs, sent[k]);
      EXPECT_EQ(request.message_type, noise::probe_type::kEchoRequest);
      EXPECT_EQ(request.sequence_id, 0u);
      // Newest first.
      const noise::PendingProbePacket& p = r.pending_probe_packets[sent.size() - 1 - k];
      EXPECT_EQ(p.packet_id, request.packet_id) << c.name;
      EXPECT_EQ(p.address, c.sent[k]) << c.name;
      EXPECT_EQ(p.path, PathType::Direct) << c.name;
      EXPECT_EQ(p.validity_msec, 5000) << c.name;
      ids.insert(p.packet_id);
    }
    EXPECT_EQ(ids.size(), c.sent.size()) << c.name;
    auto d = self.device->write();
    PeerUpdate remove;
    remove.public_key = *peer->read()->public_key;
    remove.remove = true;
    EXPECT_TRUE(d->update_peer(std::move(remove)));
  }
}

// Whatever makes the detection stale again (here a new return address each
// time) starts a new run only once the last one's requests had their 5 s;
// a wall clock set back does not hold runs up.
TEST_F(PeerTimers, EchoProbeRunStartsAtMostOncePerItsValidity) {
  self.device->write()->set_relay_protocol(0);
  *self.device->read()->public_ip().write() = kPublic.ip();
  const SharedPeer peer = add_peer("x", info(kLan, kPublic, kRelay));
  (void)give_session(peer);
  const auto forget = [&] {
    auto e = peer->read()->endpoint.write();
    noise::fallback_connectivity::trigger_probe(e->addressinfo, clock.wall_now());
  };
  struct Step {
    common::Nanos advance;  // before the tick
    bool set_back;          // the wall clock jumps back a minute first
    size_t sent;            // requests of this tick (three routes: a run)
  };
  const std::vector<Step> steps = {
      {common::Nanos{0}, false, 3},
      {common::Millis{250}, false, 0},
      {common::Millis{4500}, false, 0},  // 4.75 s after the run
      {common::Millis{250}, false, 3},   // 5 s
      {common::Millis{250}, true, 3},
      {common::Millis{250}, false, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].set_back) clock.set_wall(clock.wall_now() - common::Seconds(60));
    clock.advance(steps[i].advance);
    forget();
    tick();
    EXPECT_EQ(take_sent().size(), steps[i].sent) << "step " << i;
  }
}

TEST_F(PeerTimers, ExpiredConnectionClearsThePeersSessions) {
  const SharedPeer peer = add_peer("x", info(std::nullopt, kPublic, std::nullopt));
  (void)give_session(peer);
  clock.advance(common::Seconds(541));
  tick();  // the timer step gives the connection up and clears the tunnel
  EXPECT_FALSE(has_session(peer));
  // The handshake stays expired: every later step reports it, and the tick
  // empties the slots again, a session that arrived meanwhile included.
  (void)give_session(peer);
  tick();
  EXPECT_FALSE(has_session(peer));
}

}  // namespace
}  // namespace glenwick::device
