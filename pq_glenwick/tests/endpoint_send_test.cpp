#include "pq_glenwick/src/datapath/endpoint_send.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/device/stun_requests.h"
#include "pq_glenwick/src/noise/fragment.h"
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
using Bytes = std::vector<uint8_t>;

using test_values::sa;

using test_values::kLan;
using test_values::kOwn4;
using test_values::kOwn6;
using test_values::kOwnRelay;
using test_values::kPublic;
using test_values::kRelay;
constexpr uint8_t kAuto = 2;

// A datagram of `n` bytes starting with `type` (a handshake initiation: 1 or
// 141; data: 4).
Bytes message(uint8_t type, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  b[0] = type;
  return b;
}

// One device ("wg0") with a peer "x" and in-memory sockets: IPv4, IPv6 and a
// relay transport.
class EndpointSend : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{7};
  testing::Node self = testing::make_node("wg0", clock, random);
  testing::Node x = testing::make_node("x", clock, random);
  std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
  std::shared_ptr<FakeUdpSocket> udp4 = std::make_shared<FakeUdpSocket>(net, kOwn4);
  std::shared_ptr<FakeUdpSocket> udp6 = std::make_shared<FakeUdpSocket>(net, kOwn6);
  std::shared_ptr<FakeUdpSocket> relay =
      std::make_shared<FakeUdpSocket>(net, kOwnRelay, UDPSocket::Kind::Relayed);

  SharedPeer add_x(const PeerAddressInfo& info) {
    PeerUpdate u = testing::add_update(self, x, "x");
    u.addressinfo = info;
    auto d = self.device->write();
    EXPECT_TRUE(d->update_peer(std::move(u)));
    d->set_transports(udp4, udp6);
    d->set_turn_socket(relay);
    return d->find_peer(x.public_key);
  }
  static PeerAddressInfo info(std::optional<SocketAddress> lan, std::optional<SocketAddress> pub,
                              std::optional<SocketAddress> rel, AddressType recommended,
                              ProtocolVersion version = {3, 9, 2}) {
    return PeerAddressInfo::create(lan, pub, rel, recommended, AddressType::None, PathType::None,
                                   version, false, common::Seconds(1'700'000'000));
  }
  void send(const SharedPeer& peer, std::span<const uint8_t> datagram) {
    auto d = self.device->read();
    auto p = peer->read();
    fallback_connectivity::send_to_endpoint(*d, *p, datagram);
  }
  std::vector<MemoryNetwork::Datagram> take_sent() {
    auto all = net->sent();
    std::vector<MemoryNetwork::Datagram> fresh(all.begin() + seen_, all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  size_t seen_ = 0;
};

TEST_F(EndpointSend, UnansweredInitiationsRotateTheAddressAndShrinkThePacketSize) {
  const SharedPeer peer = add_x(info(kLan, kPublic, kRelay, AddressType::Lan));
  self.device->write()->set_relay_protocol(kAuto);
  struct Step {
    SocketAddress destination;  // where this initiation goes
    SocketAddress from;         // which transport sends it
    AddressType then;           // recommendation afterwards
    uint32_t size;              // var_packet_size afterwards
  };
  const std::vector<Step> steps = {
      {kLan, kOwn4, AddressType::Relay, 900},
      {kRelay, kOwn4, AddressType::Public, 700},  // the peer's relay address, sent directly
      {kPublic, kOwnRelay, AddressType::Relay, 400},  // public, through our relay
      {kRelay, kOwn4, AddressType::Public, 400},
      {kPublic, kOwnRelay, AddressType::Relay, 400},
  };
  const Bytes init = message(1, 148);
  for (size_t i = 0; i < steps.size(); ++i) {
    send(peer, init);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << "step " << i;
    EXPECT_EQ(sent[0].destination, steps[i].destination) << "step " << i;
    EXPECT_EQ(sent[0].source, steps[i].from) << "step " << i;
    EXPECT_EQ(sent[0].bytes, init);
    auto p = peer->read();
    EXPECT_EQ(p->addressinfo().recommended_use_addr, steps[i].then) << "step " << i;
    EXPECT_EQ(*p->var_packet_size.read(), steps[i].size) << "step " << i;
  }

  // Data packets and detected records leave the choice alone.
  send(peer, message(4, 60));
  EXPECT_EQ(peer->read()->addressinfo().recommended_use_addr, AddressType::Relay);
  peer->read()->endpoint.write()->addressinfo.detected_use_addr = AddressType::Lan;
  send(peer, init);
  EXPECT_EQ(peer->read()->addressinfo().recommended_use_addr, AddressType::Relay);
}

// A learnt way that dies without notice, at the device: the initiation after
// an unanswered one forgets it and already leaves by the fresh choice (public
// address through our relay), the next one for the peer's relayed address;
// an answered initiation changes nothing.
TEST_F(EndpointSend, InitiationAfterAnUnansweredOneLeavesTheLearntWay) {
  const SharedPeer peer = add_x(info(std::nullopt, kPublic, kRelay, AddressType::Public));
  self.device->write()->set_relay_protocol(kAuto);
  const auto heard = [&] {
    auto d = self.device->read();
    auto e = peer->read()->endpoint.write();
    noise::fallback_connectivity::set_return_address(e->addressinfo, kPublic, PathType::Direct,
                                                     d->overlay_network(), d->overlay_prefix(),
                                                     clock.wall_now());
  };
  {
    auto d = self.device->read();
    auto e = peer->read()->endpoint.write();
    (void)noise::fallback_connectivity::record_echo_success(
        e->addressinfo, {1, 1, 0, PathType::Direct, kPublic, AddressType::Public, 5000},
        d->overlay_network(), d->overlay_prefix(), clock.wall_now());
  }
  struct Step {
    bool answered_before;
    SocketAddress destination;
    SocketAddress from;
    uint32_t size;  // var_packet_size afterwards
  };
  const std::vector<Step> steps = {
      {false, kPublic, kOwn4, 900},
      {true, kPublic, kOwn4, 700},
      {false, kPublic, kOwnRelay, 900},  // forgotten: back to 1472, then one step
      {false, kRelay, kOwn4, 700},
  };
  const Bytes init = message(1, 148);
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.advance(std::chrono::seconds(5));
    if (steps[i].answered_before) heard();
    send(peer, init);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << "step " << i;
    EXPECT_EQ(sent[0].destination, steps[i].destination) << "step " << i;
    EXPECT_EQ(sent[0].source, steps[i].from) << "step " << i;
    EXPECT_EQ(*peer->read()->var_packet_size.read(), steps[i].size) << "step " << i;
  }
}

// An echo run probes its routes in order of preference and the most preferred
// one that answers wins: the first reply fixes the detection at once, a
// reply for a route sent before it still takes over, one sent after it does
// not (and the run sends no more requests once one answered). On a path
// where every route works, the fastest reply (here a relayed one) must not
// keep both ends on the relay.
TEST_F(EndpointSend, MostPreferredRouteThatAnswersBecomesTheDetection) {
  const SharedPeer peer = add_x(info(std::nullopt, kPublic, kRelay, AddressType::Public));
  {
    auto e = peer->read()->endpoint.write();
    e->addressinfo.probing = true;
    e->addressinfo.stop_sending_echo_requests = false;
    e->addressinfo.pending_probe_packets = {  // newest first, as the tick sends them
        {1, 3, 0, PathType::UdpRelay, kPublic, AddressType::Public, 5000},
        {1, 2, 0, PathType::Direct, kRelay, AddressType::Relay, 5000},
        {1, 1, 0, PathType::Direct, kPublic, AddressType::Public, 5000},
        {0, 9, 0, PathType::Direct, kPublic, AddressType::Public, 5000},  // an older run
    };
  }
  struct Step {
    uint32_t packet_id;  // the reply's
    AddressType detected;
    PathType path;
    bool probing;
    size_t pending;
  };
  const std::vector<Step> steps = {
      {2, AddressType::Relay, PathType::Direct, true, 1},
      {3, AddressType::Relay, PathType::Direct, true, 1},  // sent after: too late
      {1, AddressType::Public, PathType::Direct, false, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    {
      auto d = self.device->read();
      auto p = peer->read();
      fallback_connectivity::handle_echo_reply(
          *d, *p, {noise::probe_type::kEchoReply, steps[i].packet_id, 1, 0}, std::nullopt);
    }
    const PeerAddressInfo r = peer->read()->addressinfo();
    EXPECT_EQ(r.detected_use_addr, steps[i].detected) << "step " << i;
    EXPECT_EQ(r.chosen_path, steps[i].path) << "step " << i;
    EXPECT_EQ(r.probing, steps[i].probing) << "step " << i;
    EXPECT_EQ(r.pending_probe_packets.size(), steps[i].pending) << "step " << i;
    EXPECT_TRUE(r.stop_sending_echo_requests) << "step " << i;
  }
}

TEST_F(EndpointSend, NoDestinationDropsTheDatagramBeforeAnythingMoves) {
  const SharedPeer peer = add_x(info(kLan, kPublic, kRelay, AddressType::None));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  send(peer, message(141, 1472));
  EXPECT_TRUE(take_sent().empty());
  auto p = peer->read();
  EXPECT_EQ(p->addressinfo().recommended_use_addr, AddressType::None);
  EXPECT_EQ(*p->var_packet_size.read(), Peer::kInitialPacketSize);
  bool logged = false;
  for (const auto& l : sink->lines()) {
    logged |= l.level == common::log::Level::Error && l.target == "glenwick::device" &&
              l.message ==
                  "Cannot determine packet destination for endpoint endpoint-x, refusing to send it";
  }
  EXPECT_TRUE(logged);
}

// Data packets without an address take the keep-alive's budget: one line per
// peer and minute however many packets are refused, then one with the count.
TEST_F(EndpointSend, NoDestinationLogsOneLinePerPeerAndMinuteForDataToo) {
  const SharedPeer peer = add_x(info(kLan, kPublic, kRelay, AddressType::None));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const Bytes data = message(4, 60);
  const std::vector<std::span<const uint8_t>> burst(64, std::span<const uint8_t>(data));
  const auto send_all = [&] {
    auto d = self.device->read();
    auto p = peer->read();
    for (int i = 0; i < 10; ++i) fallback_connectivity::send_data_to_endpoint(*d, *p, burst);
    fallback_connectivity::send_to_endpoint(*d, *p, data);
  };
  const std::string line =
      "Cannot determine packet destination for endpoint endpoint-x, refusing to send it";
  send_all();
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(sink->count(line), 1u);
  clock.advance(common::Seconds(60));
  send_all();
  EXPECT_EQ(sink->count(line), 2u);
  EXPECT_TRUE(sink->contains("640 more \"Cannot determine packet destination for endpoint {}, "
                             "refusing to send it\" lines for endpoint-x were not logged"));
  size_t errors = 0;
  for (const auto& l : sink->lines()) errors += l.level == common::log::Level::Error ? 1 : 0;
  EXPECT_EQ(errors, 3u);
}

TEST_F(EndpointSend, DirectSendsUseTheSocketOfTheDestinationFamily) {
  const SocketAddress lan6 = sa("[2001:db8::20]:51820");
  const SharedPeer peer = add_x(info(lan6, std::nullopt, std::nullopt, AddressType::Lan));
  send(peer, message(4, 60));
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, kOwn6);
  EXPECT_EQ(sent[0].destination, lan6);

  peer->read()->endpoint.write()->addressinfo.lan_addr_v4 = kLan;
  send(peer, message(4, 60));
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, kOwn4);

  // Without a socket of that family the datagram is dropped.
  peer->read()->endpoint.write()->addressinfo.lan_addr_v4 = lan6;
  self.device->write()->set_transports(udp4, nullptr);
  send(peer, message(4, 60));
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(EndpointSend, WorkedFragmentExample) {
  // A post35 initiation to a 3.7.0 peer whose datagram size is 900.
  const SharedPeer peer = add_x(info(kLan, std::nullopt, std::nullopt, AddressType::Lan, {3, 7, 0}));
  *peer->read()->var_packet_size.write() = 900;
  const Bytes packet = message(141, 1472);
  {
    auto d = self.device->read();
    auto p = peer->read();
    send_fragmented(*d, packet, *p, udp4, kLan);
  }
  const auto sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  const uint8_t sequence = 0;  // the device's first fragmented packet
  EXPECT_EQ(sent[0].bytes.size(), 8u + 768u);
  EXPECT_EQ(sent[1].bytes.size(), 8u + 704u);
  Bytes rebuilt;
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& f = sent[i].bytes;
    EXPECT_EQ(sent[i].destination, kLan);
    EXPECT_EQ(f[0], 6);
    EXPECT_EQ(f[5], i == 0 ? 0x88 : 0x89);
    EXPECT_EQ(f[6], 0x80 | sequence);
    EXPECT_EQ(f[7], 0xC0);
    // Checksummed with the receiver's certificate key.
    const auto parsed = noise::parse_fragment(f);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(noise::fragment_checksum_ok(*parsed, x.cert->public_key().as_bytes()));
    rebuilt.insert(rebuilt.end(), f.begin() + 8, f.end());
  }
  EXPECT_EQ(rebuilt, packet);
  EXPECT_EQ(self.device->read()->fragment_sequence().peek(), 1);
}

TEST_F(EndpointSend, FragmentSizeFollowsVersionSettingAndPacketSize) {
  const SharedPeer peer = add_x(info(kLan, std::nullopt, std::nullopt, AddressType::Lan));
  struct Case {
    ProtocolVersion version;
    uint32_t var_packet_size;
    std::optional<uint32_t> fragment_size;
    Bytes packet;
    std::vector<size_t> datagrams;
  };
  const std::vector<Case> cases = {
      {{3, 7, 0}, 700, std::nullopt, message(141, 1472), {520, 520, 456}},
      {{3, 6, 9}, 400, std::nullopt, message(141, 1472), {1472}},  // cannot reassemble
      {{3, 7, 0}, 400, 0u, message(141, 1472), {1472}},            // fragmentation off
      {{3, 7, 0}, 1472, 1000u, message(2, 1024), {776, 264}},      // the setting wins
      {{3, 7, 0}, 356, std::nullopt, message(141, 1472), {1472}},  // no piece size fits
      {{3, 7, 0}, 900, std::nullopt, message(4, 1472), {1472}},    // data: never cut
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    {
      auto d = self.device->read();
      auto p = peer->read();
      p->endpoint.write()->addressinfo.client_version = c.version;
      *p->var_packet_size.write() = c.var_packet_size;
      *d->fragment_size().write() = c.fragment_size;
      send_fragmented(*d, c.packet, *p, udp4, kLan);
    }
    std::vector<size_t> sizes;
    for (const auto& d : take_sent()) sizes.push_back(d.bytes.size());
    EXPECT_EQ(sizes, c.datagrams) << "case " << i;
  }
}

TEST_F(EndpointSend, EchoReplyFixesTheDetectionAndTheReturnAddress) {
  const SharedPeer peer = add_x(info(kLan, kPublic, kRelay, AddressType::Lan));
  const auto now = clock.wall_now();
  {
    auto e = peer->read()->endpoint.write();
    e->addressinfo.probing = true;
    e->addressinfo.pending_probe_packets = {
        {1, 10, 0, PathType::Direct, kLan, AddressType::Lan, 5000},
        {1, 11, 0, PathType::UdpRelay, kPublic, AddressType::Public, 5000},
    };
  }
  const auto reply = [&](uint32_t packet_id) {
    auto d = self.device->read();
    auto p = peer->read();
    fallback_connectivity::handle_echo_reply(
        *d, *p, {noise::probe_type::kEchoReply, packet_id, 99, 0}, std::nullopt);
  };

  reply(11);  // matched by packet_id alone
  PeerAddressInfo r = peer->read()->addressinfo();
  EXPECT_EQ(r.detected_use_addr, AddressType::Public);
  EXPECT_EQ(r.chosen_path, PathType::UdpRelay);
  EXPECT_EQ(r.last_detection, now);
  EXPECT_FALSE(r.probing);
  EXPECT_EQ(r.return_address, kPublic);
  EXPECT_EQ(r.return_path, PathType::UdpRelay);
  EXPECT_EQ(r.recommended_use_addr, AddressType::Public);
  // The record then sends to the public address through the relay.
  self.device->write()->set_relay_protocol(kAuto);
  EXPECT_EQ(peer->read()->packet_addr(kAuto, false), kPublic);

  // The return address changed, so the rest of that run was dropped.
  EXPECT_TRUE(r.pending_probe_packets.empty());

  // A reply that matches nothing while a run goes on arrives too late; after
  // the run it is ignored.
  const noise::PendingProbePacket other{2, 20, 0, PathType::Direct, kLan, AddressType::Lan, 5000};
  {
    auto e = peer->read()->endpoint.write();
    e->addressinfo.probing = true;
    e->addressinfo.stop_sending_echo_requests = false;
    e->addressinfo.pending_probe_packets = {other};
  }
  reply(12);
  r = peer->read()->addressinfo();
  EXPECT_TRUE(r.probing);
  EXPECT_FALSE(r.stop_sending_echo_requests);
  EXPECT_EQ(r.pending_probe_packets.size(), 1u);
  peer->read()->endpoint.write()->addressinfo.probing = false;
  reply(20);
  EXPECT_EQ(peer->read()->addressinfo().detected_use_addr, AddressType::Public);
  // The write step sees the run ended (by another thread, between the read
  // and the write): no more requests in it.
  noise::fallback_connectivity::record_unmatched_echo(r);
  r.probing = false;
  noise::fallback_connectivity::record_unmatched_echo(r);
  EXPECT_TRUE(r.stop_sending_echo_requests);
  EXPECT_TRUE(r.pending_probe_packets.empty());
}

// The failing order of events at the device: relay address learnt; echo
// replies flip the return address to the relay and then back to the direct
// public address; the control plane recommends the relay (the direct path
// died), the relayed address unchanged; nothing arrives on the direct path.
// Every datagram, the echo replies to the peer's probes included, must go to
// the relay address from then on.
TEST_F(EndpointSend, RelayRecommendationAfterLaterDirectReturnAddressReachesTheRelay) {
  const SharedPeer peer = add_x(PeerAddressInfo::create(
      std::nullopt, kPublic, kRelay, AddressType::Public, AddressType::Public, PathType::Direct,
      {3, 9, 2}, false, clock.wall_now()));
  self.device->write()->set_relay_protocol(kAuto);
  const auto echo_worked = [&](uint32_t packet_id, AddressType type, SocketAddress at) {
    clock.advance(std::chrono::seconds(1));
    {
      auto e = peer->read()->endpoint.write();
      e->addressinfo.probing = true;
      e->addressinfo.pending_probe_packets = {
          {1, packet_id, 0, PathType::Direct, at, type, 5000}};
    }
    auto d = self.device->read();
    auto p = peer->read();
    fallback_connectivity::handle_echo_reply(
        *d, *p, {noise::probe_type::kEchoReply, packet_id, 1, 0}, std::nullopt);
  };
  echo_worked(1, AddressType::Relay, kRelay);
  echo_worked(2, AddressType::Public, kPublic);
  ASSERT_EQ(peer->read()->addressinfo().return_address, kPublic);
  send(peer, message(4, 60));
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kPublic);

  clock.advance(std::chrono::seconds(5));
  {
    auto d = self.device->read();
    auto p = peer->read();
    fallback_connectivity::update_addressinfo(
        *p,
        PeerAddressInfo::create(std::nullopt, kPublic, kRelay, AddressType::Relay,
                                AddressType::None, PathType::None, {3, 9, 2}, false,
                                clock.wall_now()),
        clock.wall_now());
  }
  for (int i = 0; i < 3; ++i) {  // data, an echo reply, a keep-alive: all alike
    clock.advance(std::chrono::seconds(5));
    send(peer, message(4, i == 1 ? 52 : 32));
    sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << i;
    EXPECT_EQ(sent[0].destination, kRelay) << i;
    EXPECT_EQ(sent[0].source, kOwn4) << i;  // the peer's relayed address, sent directly
  }
}

TEST_F(EndpointSend, PacketAddrLabelsItsLogLines) {
  const SharedPeer peer = add_x(info(kLan, std::nullopt, std::nullopt, AddressType::Lan));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  EXPECT_EQ(peer->read()->packet_addr(0, true), kLan);
  EXPECT_EQ(peer->read()->packet_addr(0, false), kLan);
  std::vector<std::string> finals;
  for (const auto& l : sink->lines()) {
    if (l.message.find("final choice") != std::string::npos) finals.push_back(l.message);
  }
  EXPECT_EQ(finals, (std::vector<std::string>{
                        "fv2: x: final choice is Lan address Some(192.168.1.20:51820) via Direct",
                        "fv2: (api) x: final choice is Lan address Some(192.168.1.20:51820) via "
                        "Direct"}));
}

TEST_F(EndpointSend, ProbeRequestCarriesTheDeviceAddresses) {
  (void)add_x(info(kLan, std::nullopt, std::nullopt, AddressType::Lan));
  struct Case {
    std::optional<common::IpAddress> lan;
    uint16_t listen_port;
    std::optional<common::IpAddress> public_ip;
    uint16_t public_port;
    std::optional<common::IpAddress> relayed_ip;
    uint16_t relayed_port;
    Bytes slots;  // bytes 22..39: LAN, public, relay (address, port LE)
  };
  const auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return std::optional(common::IpAddress::v4({a, b, c, d}));
  };
  const std::vector<Case> cases = {
      {v4(192, 168, 1, 10), 51820, v4(203, 0, 113, 9), 40000, v4(198, 51, 100, 1), 49152,
       {192, 168, 1, 10, 0x6c, 0xca, 203, 0, 113, 9, 0x40, 0x9c, 198, 51, 100, 1, 0x00, 0xc0}},
      // LAN without a port and relay without a port are absent; the public
      // address goes out with port 0.
      {v4(192, 168, 1, 10), 0, v4(203, 0, 113, 9), 0, v4(198, 51, 100, 1), 0,
       {0, 0, 0, 0, 0, 0, 203, 0, 113, 9, 0, 0, 0, 0, 0, 0, 0, 0}},
      {std::nullopt, 51820, std::nullopt, 40000, std::nullopt, 49152, Bytes(18, 0)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto d = self.device->write();
    *d->lan_ip().write() = c.lan;
    d->set_listen_port(c.listen_port);
    *d->public_ip().write() = c.public_ip;
    *d->public_port().write() = c.public_port;
    *d->relayed_ip().write() = c.relayed_ip;
    *d->relayed_port().write() = c.relayed_port;
    const auto request = d->build_protocol_request(noise::probe_type::kLatencyPollRequest, 0x01020304,
                                                   0x0a0b0c0d, noise::kLatencyPollValidityMsec);
    const auto wire = noise::encode_echo_request(request);
    const Bytes head = {4, 0, 0, 0, 4, 3, 2, 1, 0x0d, 0x0c, 0x0b, 0x0a};
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 12), head) << "case " << i;
    EXPECT_EQ(common::load_u64_le(wire.data() + 12), 1'700'000'000'000'000u) << "case " << i;
    EXPECT_EQ(wire[20] | wire[21] << 8, 10000) << "case " << i;
    EXPECT_EQ(Bytes(wire.begin() + 22, wire.begin() + 40), c.slots) << "case " << i;
    EXPECT_EQ(Bytes(wire.begin() + 40, wire.end()), Bytes(54, 0)) << "case " << i;
  }
}

TEST_F(EndpointSend, StunRequestGoesOutOnTheSocketOfTheServerFamily) {
  (void)add_x(info(kLan, std::nullopt, std::nullopt, AddressType::Lan));
  const SocketAddress server6 = sa("[2001:db8::3478]:3478");
  auto d = self.device->read();
  auto stun = d->stun_request_info().write();
  ASSERT_TRUE(build_and_send_stun_request(server6, d->direct_socket_for(server6), {}, *stun,
                                          "user", "pass"));
  const auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, kOwn6);
  EXPECT_EQ(sent[0].destination, server6);
  ASSERT_NE(stun->in_flight(server6), nullptr);
  EXPECT_EQ(stun->in_flight(server6)->message, sent[0].bytes);

  // No socket: nothing goes out and nothing is in flight for that server.
  const SocketAddress server4 = sa("192.0.2.50:3478");
  EXPECT_FALSE(build_and_send_stun_request(server4, nullptr, {}, *stun, "user", "pass"));
  EXPECT_EQ(stun->in_flight(server4), nullptr);
  EXPECT_TRUE(take_sent().empty());
}

}  // namespace
}  // namespace glenwick::device
