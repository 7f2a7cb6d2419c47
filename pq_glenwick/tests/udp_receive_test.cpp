// The UDP receive path: two real devices over an in-memory network, each
// receiving with Device::receive_udp on its own sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/lock_tracking.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/handshake_queue.h"
#include "pq_glenwick/src/datapath/iface_handler.h"
#include "pq_glenwick/src/device/poll_peer.h"
#include "pq_glenwick/src/datapath/receive_lanes.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/multicast_membership_message.h"
#include "pq_glenwick/src/datapath/tun_offload.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/tunnel_pair.h"
#include "pq_glenwick/tests/test_values.h"
#include "pq_glenwick/tests/udp_receive_fixture.h"

namespace glenwick::device {
namespace {

using namespace udp_receive_testing;

const Bytes kTurnPing = {'t', 'u', 'r', 'n', 'p', 'i', 'n', 'g'};

// ---------------------------------------------------------------- relay

class TurnRelay : public UdpReceive {
 protected:
  const SocketAddress relayed = sa("198.51.100.9:50000");  // a's allocation
  const SocketAddress server = sa("198.51.100.1:3478");    // the TURN server
  std::shared_ptr<FakeUdpSocket> relay =
      std::make_shared<FakeUdpSocket>(network, relayed, UDPSocket::Kind::Relayed);

  void SetUp() override {
    UdpReceive::SetUp();
    auto d = a.node.device->write();
    d->set_turn_socket(relay);
    d->set_relayed_address(relayed.ip(), relayed.port());
  }
  bool failing() const { return *a.node.device->read()->relay_heartbeat_failing().read(); }
  common::WallTime last_seen() const { return *a.node.device->read()->turn_last_seen().read(); }
};

TEST_F(TurnRelay, TurnpingRefreshesTheRelayOnlyWhenItComesThroughTheRelay) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  clock.advance(common::Seconds(3));
  network->send({kTurnPing, relayed, relayed});
  pass(a, *relay);
  EXPECT_EQ(last_seen(), clock.wall_now());
  EXPECT_FALSE(sink->contains("received data from addr"));
  EXPECT_FALSE(sink->contains("Invalid packet"));

  // The same bytes on the direct socket are an ordinary (invalid) datagram
  // and are no sign of the relay.
  clock.advance(common::Seconds(3));
  network->send({kTurnPing, server, a.address});
  pass(a, *a.socket);
  EXPECT_TRUE(sink->contains("received data from addr"));
  EXPECT_TRUE(sink->contains("Invalid packet: ()"));
  EXPECT_EQ(last_seen(), clock.wall_now() - common::Seconds(3));
  EXPECT_TRUE(take_sent(a.address).empty());  // nothing answered
}

TEST_F(TurnRelay, SilentRelayIsSpunDownAfterItsLimit) {
  struct Case {
    common::Millis elapsed;
    std::optional<common::Nanos> latency;  // of the relayed address as a STUN server
    bool spun_down;
  };
  const std::vector<Case> cases = {
      {common::Millis(4000), std::nullopt, false},
      {common::Millis(4100), std::nullopt, true},
      {common::Millis(4900), common::Seconds(2), false},
      {common::Millis(5100), common::Seconds(2), true},
      // A stepped clock can make the latency negative; within 1 s the relay
      // is never checked.
      {common::Millis(1000), -common::Seconds(3), false},
      {common::Millis(1100), -common::Seconds(3), true},
  };
  for (const Case& c : cases) {
    {
      auto d = a.node.device->read();
      auto responses = d->stun().stun_server_responses.write();
      responses->clear();
      if (c.latency)
        responses->insert_or_assign(relayed, StunServerResponse{clock.wall_now(), *c.latency});
      d->set_relayed_address(relayed.ip(), relayed.port());
    }
    clock.advance(c.elapsed);
    pass(a, *relay);  // nothing arrives
    EXPECT_EQ(failing(), c.spun_down) << c.elapsed.count() << " ms";
  }
  // Without a relayed address nothing is checked.
  *a.node.device->read()->relayed_ip().write() = std::nullopt;
  *a.node.device->read()->relay_heartbeat_failing().write() = false;
  clock.advance(common::Seconds(60));
  pass(a, *relay);
  EXPECT_FALSE(failing());
}

TEST_F(TurnRelay, SpunDownRelayComesBackWithTrafficOrANewAllocation) {
  clock.advance(common::Seconds(5));
  pass(a, *relay);
  ASSERT_TRUE(failing());
  // A spun-down pass waits, then still listens: the heartbeat revives it.
  network->send({kTurnPing, relayed, relayed});
  pass(a, *relay);
  EXPECT_FALSE(failing());
  EXPECT_EQ(last_seen(), clock.wall_now());

  clock.advance(common::Seconds(5));
  pass(a, *relay);
  ASSERT_TRUE(failing());
  a.node.device->read()->set_relayed_address(relayed.ip(), relayed.port());
  EXPECT_FALSE(failing());

  clock.advance(common::Seconds(5));
  pass(a, *relay);
  ASSERT_TRUE(failing());
  a.node.device->write()->set_turn_socket(relay);
  EXPECT_FALSE(failing());
  pass(a, *relay);  // the new allocation gets its full grace period
  EXPECT_FALSE(failing());
}

TEST_F(TurnRelay, DataThroughTheRelayIsDeliveredAndRecordsTheRelayPath) {
  connect();
  clock.advance(common::Seconds(2));
  Bytes datagram(200);
  auto sealed = current_session(b, a)->encrypt_packet(noise::testing::ip_packet(2), datagram, 4);
  ASSERT_TRUE(sealed.has_value());
  network->send({Bytes(sealed->begin(), sealed->end()), b.address, relayed});
  pass(a, *relay);
  EXPECT_EQ(a.tun->written().back(), noise::testing::ip_packet(2));
  EXPECT_EQ(last_seen(), clock.wall_now());
  const noise::PeerAddressInfo record = peer_of(a, b)->read()->addressinfo();
  EXPECT_EQ(record.return_address, b.address);
  EXPECT_EQ(record.return_path, noise::PathType::UdpRelay);
}

// ------------------------------------------------------------ data path

TEST_F(UdpReceive, QueuedPacketsLeaveInOrderOnceAfterTheHandshakeResponse) {
  const std::vector<Bytes> packets = {noise::testing::ip_packet(1, 60),
                                      noise::testing::ip_packet(1, 70),
                                      noise::testing::ip_packet(1, 80)};
  for (const Bytes& p : packets) send(a, b, p);  // the first starts the handshake
  EXPECT_EQ(tunnel_of(a, b)->write()->queued_packet_count(), 3u);
  pump(b);  // b answers the initiation
  take_sent();
  pump(a);  // one pass: the response, then the queue
  const Datagrams sent = take_sent(a.address);
  ASSERT_EQ(sent.size(), 4u);  // the session's keepalive, then the three packets
  EXPECT_EQ(tunnel_of(a, b)->write()->queued_packet_count(), 0u);
  pump(b);
  EXPECT_EQ(b.tun->written(), packets);
  EXPECT_EQ(return_address(a, b), b.address);
}

TEST(QueueFlush, PacketThatCannotBeSentStaysQueuedOnce) {
  // A post-quantum peer whose key file is missing: every initiation fails, so
  // encapsulate queues the packet itself and reports the error.
  common::FakeClock clock;
  common::DeterministicRandom random{5};
  testing::Node a = testing::make_node("wg-a", clock, random);
  testing::Node b = testing::make_node("wg-b", clock, random);
  a.device->write()->set_pq_private_key(std::make_shared<const common::SecretBytes>(size_t{32}));
  PeerUpdate u = testing::add_update(a, b, "b");
  u.pq_public_key = "/nonexistent/peer-pq.key";
  ASSERT_TRUE(a.device->write()->update_peer(std::move(u)));
  auto d = a.device->read();
  const SharedPeer peer = d->find_peer(b.public_key);
  auto p = peer->read();
  const SharedTunnel t = p->current_tunnel();
  for (uint8_t i = 1; i <= 3; ++i) t->write()->queue_packet({noise::testing::ip_packet(i)});

  FakeTun tun;
  Bytes out(65535);
  flush_queue(*d, *p, tun, out);
  auto tunnel = t->write();
  ASSERT_EQ(tunnel->queued_packet_count(), 3u);
  // The head went to the back; nothing was doubled.
  for (uint8_t fill : {2, 3, 1})
    EXPECT_EQ(tunnel->dequeue_packet()->data, noise::testing::ip_packet(fill));
}

// With a handshake queue, the receive pass hands initiations over in arrival
// order and goes on; once the queue is full a further one is answered with a
// cookie reply instead, and data of the established session still reaches
// the interface at once. The worker's step then answers the queued ones.
TEST_F(UdpReceive, HandshakesQueueInOrderWhileDataPassesAFullQueue) {
  connect();
  auto queue = std::make_shared<HandshakeQueue>(2);
  b.node.device->write()->set_handshake_queue(queue);
  (void)take_sent();
  std::vector<uint32_t> senders;
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::seconds(1));  // a newer TAI64N stamp for each
    Bytes buffer(65535);
    const SharedTunnel t = tunnel_of(a, b);
    auto tunnel = t->write();
    const TunnResult init = noise::handshake::format_handshake_initiation(
        *tunnel, tunnel->handshake_method(), tunnel->cpa_kem(), buffer, true);
    const Bytes message = noise::testing::single_datagram(init);
    ASSERT_EQ(message.size(), noise::kHandshakeInitSize);
    senders.push_back(common::load_u32_le(message.data() + 4));
    network->send({message, a.address, b.address});
  }
  pump(b);
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ(queue->overflows(), 1u);
  const Datagrams answered = take_sent(b.address);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].bytes.size(), noise::kCookieReplySize);
  EXPECT_EQ(common::load_u32_le(answered[0].bytes.data()), 3u);
  EXPECT_EQ(common::load_u32_le(answered[0].bytes.data() + 4), senders[2]);
  EXPECT_EQ(answered[0].destination, a.address);

  const size_t written = b.tun->written().size();
  send(a, b, noise::testing::ip_packet(1));
  pump(b);
  EXPECT_EQ(b.tun->written().size(), written + 1);
  EXPECT_EQ(queue->size(), 2u);

  Bytes out(65535);
  for (size_t i = 0; i < 2; ++i) {
    std::optional<HandshakeJob> job = queue->pop(common::Nanos(0));
    ASSERT_TRUE(job);
    EXPECT_EQ(common::load_u32_le(job->message.data() + 4), senders[i]);
    EXPECT_EQ(job->source, a.address);
    handle_handshake_job(*b.node.device, *job, out);
  }
  const Datagrams responses = take_sent(b.address);
  ASSERT_EQ(responses.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(responses[i].bytes.size(), noise::kHandshakeResponseSize);
    EXPECT_EQ(common::load_u32_le(responses[i].bytes.data() + 8), senders[i]);
  }
}

// A flood of forged data packets (a receiver index seen on the wire, fresh
// counters, tags that do not verify) costs one open each with the session
// they name, whether they come one at a time, in a receive lane's burst, or
// in a burst the lane hands to the sequential path (a datagram that is not
// data joins them), and never the tunnel's exclusive lock: the peer's sends
// never wait for them. The tunnel is held shared meanwhile; a pass that
// asked for it exclusively would wait, and lock tracking would show the
// waiter.
TEST_F(UdpReceive, AForgedDataPacketCostsOneOpenAndNoExclusiveTunnelLock) {
  connect();
  const std::shared_ptr<noise::Session> session = current_session(b, a);
  ReceiveLane lane(std::make_shared<LaneSource>(kLanes), b.tun);
  const std::atomic<bool> exit{false};
  uint64_t counter = 1000;
  enum class Way { OneAtATime, LaneBurst, WholeBurst };
  for (const Way way : {Way::OneAtATime, Way::LaneBurst, Way::WholeBurst}) {
    SCOPED_TRACE(way == Way::OneAtATime  ? "one at a time"
                 : way == Way::LaneBurst ? "in a lane's burst"
                                         : "in a burst handed to the sequential path");
    constexpr uint64_t kForged = 4;
    for (uint64_t i = 0; i < kForged; ++i) {
      Bytes forged(noise::kDataOverhead + 100, 0x5a);
      common::store_u32_le(forged.data(), 4);
      common::store_u32_le(forged.data() + 4, session->receiving_index());
      common::store_u64_le(forged.data() + 8, counter++);
      network->send({forged, a.address, b.address});
    }
    if (way == Way::WholeBurst) network->send({Bytes{9, 0, 0, 0}, a.address, b.address});
    const uint64_t failed_before = session->failed_opens();
    const size_t written_before = b.tun->written().size();
    const uint64_t whole_before = lane.whole_bursts();

    common::lock_tracking::set_enabled(true);
    const SharedTunnel tunnel = tunnel_of(b, a);
    std::optional<common::RwLock<noise::Tunn>::ReadGuard> held(tunnel->read());
    std::atomic<bool> done{false};
    std::thread receiver([&] {
      if (way == Way::OneAtATime) {
        pump(b);
      } else {
        lane.pass("wg-b", *b.socket, *b.node.device, exit);
        // A small burst keeps the socket: its thread lets go of it.
        lane.leave();
      }
      done = true;
    });
    bool waited = false;
    for (int i = 0; i < 6000 && !done; ++i) {
      if (common::lock_tracking::record_counts().waiters > 0) {
        waited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    held.reset();
    receiver.join();
    common::lock_tracking::set_enabled(false);

    EXPECT_FALSE(waited);
    EXPECT_EQ(network->waiting(b.address), 0u);
    EXPECT_EQ(session->failed_opens() - failed_before, kForged);
    EXPECT_EQ(b.tun->written().size(), written_before);
    EXPECT_EQ(lane.whole_bursts() - whole_before, way == Way::WholeBurst ? 1u : 0u);
  }
  // The session still carries the peer's packets.
  send(a, b, noise::testing::ip_packet(1));
  pump(b);
  EXPECT_EQ(b.tun->written().back(), noise::testing::ip_packet(1));
}

// With its common room full, the handshake queue still takes an initiation
// whose mac2 shows that its sender received our cookie at its address, up
// to two from one address; one without a valid mac2 gets a cookie reply.
TEST_F(UdpReceive, AFullHandshakeQueueKeepsRoomForInitiationsWithAValidMac2) {
  connect();
  // One place for anyone, three kept for senders with a valid mac2.
  auto queue = std::make_shared<HandshakeQueue>(4, 3);
  b.node.device->write()->set_handshake_queue(queue);
  (void)take_sent();
  const auto initiation = [&] {
    clock.advance(std::chrono::seconds(1));  // a newer TAI64N stamp for each
    Bytes buffer(65535);
    const SharedTunnel t = tunnel_of(a, b);
    auto tunnel = t->write();
    return noise::testing::single_datagram(noise::handshake::format_handshake_initiation(
        *tunnel, tunnel->handshake_method(), tunnel->cpa_kem(), buffer, true));
  };
  const auto cookie_replies = [&] {
    size_t n = 0;
    for (const auto& d : take_sent(b.address)) n += common::load_u32_le(d.bytes.data()) == 3;
    return n;
  };
  network->send({initiation(), a.address, b.address});
  network->send({initiation(), a.address, b.address});
  pump(b);
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(cookie_replies(), 1u);
  pump(a);  // a takes the cookie: its next initiations carry mac2

  // Two from a's address take kept places; a third does not.
  std::vector<Bytes> proved;
  for (int i = 0; i < 3; ++i) {
    proved.push_back(initiation());
    network->send({proved.back(), a.address, b.address});
  }
  pump(b);
  EXPECT_EQ(queue->size(), 3u);
  EXPECT_EQ(cookie_replies(), 1u);
  // Another address with its own valid mac2 still gets in.
  const SocketAddress other = sa("192.0.2.3:51820");
  Bytes from_other = proved.back();
  const auto cookie = b.node.device->read()->rate_limiter()->cookie_for(other.ip());
  const auto mac2 = crypto::blake2s::mac(
      cookie, std::span<const uint8_t>(from_other).first(from_other.size() - 16));
  std::copy(mac2.begin(), mac2.end(), from_other.end() - 16);
  network->send({from_other, other, b.address});
  pump(b);
  EXPECT_EQ(queue->size(), 4u);
  EXPECT_EQ(cookie_replies(), 0u);
  EXPECT_EQ(queue->overflows(), 2u);

  // The worker gets them in arrival order, and answers the proved ones.
  Bytes out(65535);
  std::vector<SocketAddress> sources;
  while (std::optional<HandshakeJob> job = queue->pop(common::Nanos(0))) {
    sources.push_back(job->source);
    if (job->source == a.address) handle_handshake_job(*b.node.device, *job, out);
  }
  EXPECT_EQ(sources, (std::vector<SocketAddress>{a.address, a.address, a.address, other}));
  size_t responses = 0;
  for (const auto& d : take_sent(b.address)) {
    responses += d.bytes.size() == noise::kHandshakeResponseSize;
  }
  EXPECT_EQ(responses, 3u);
}

TEST_F(UdpReceive, PacketFromOutsideThePeersRangesIsDroppedButTheSenderIsRecorded) {
  connect();
  {
    auto e = peer_of(a, b)->read()->endpoint.write();
    e->failoverinfo = {3, FailoverStatus::Unknown, clock.wall_now()};
  }
  const SocketAddress moved = sa("192.0.2.99:40000");
  const size_t delivered = a.tun->written().size();
  Bytes datagram(200);
  auto sealed = current_session(b, a)->encrypt_packet(noise::testing::ip_packet(9), datagram, 4);
  ASSERT_TRUE(sealed.has_value());
  network->send({Bytes(sealed->begin(), sealed->end()), moved, a.address});
  pump(a);
  EXPECT_EQ(a.tun->written().size(), delivered);
  EXPECT_EQ(return_address(a, b), moved);
  // Any verified datagram from the peer shows it is alive.
  EXPECT_EQ(peer_of(a, b)->read()->endpoint.read()->failoverinfo,
            (PeerFailoverInfo{0, FailoverStatus::Alive, std::nullopt}));

  send(b, a, noise::testing::ip_packet(2));
  pump(a);
  ASSERT_EQ(a.tun->written().size(), delivered + 1);
  EXPECT_EQ(a.tun->written().back(), noise::testing::ip_packet(2));
}

TEST_F(UdpReceive, EchoRequestOfWrongLengthGetsNoReplyAndMovesNothing) {
  connect();
  const SocketAddress elsewhere = sa("192.0.2.77:4000");
  const auto request = noise::encode_echo_request(
      a.node.device->read()->build_protocol_request(2, 7, 1, noise::kEchoValidityMsec));
  Bytes long_request(request.begin(), request.end());
  long_request.push_back(0);  // 95 bytes
  take_sent();
  inject_protocol_data(a, b, long_request, elsewhere);
  pump(b);
  EXPECT_TRUE(take_sent(b.address).empty());
  EXPECT_EQ(return_address(b, a), a.address);

  // The 94-byte request is answered through the session, 52 bytes, and the
  // probe's source does not become the return address either.
  inject_protocol_data(a, b, Bytes(request.begin(), request.end()), elsewhere);
  pump(b);
  const Datagrams sent = take_sent(b.address);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 52u);
  EXPECT_EQ(common::load_u32_le(sent[0].bytes.data()), 5u);
  EXPECT_EQ(return_address(b, a), a.address);
}

TEST_F(UdpReceive, LatencyPollReplyIsMeasuredAndAStrayOneIgnored) {
  connect();
  // a polls b; b answers through the receive path; a measures.
  const auto request = a.node.device->read()->build_protocol_request(
      noise::probe_type::kLatencyPollRequest, 42, 1, noise::kLatencyPollValidityMsec);
  {
    auto e = peer_of(a, b)->read()->endpoint.write();
    e->latencyinfo.pending_poll_packets.push_back(
        {1, 42, request.initiator_timestamp_on_sending_micros, noise::PathType::Direct, b.address,
         noise::AddressType::Public, noise::kLatencyPollValidityMsec});
  }
  const auto wire = noise::encode_echo_request(request);
  inject_protocol_data(a, b, Bytes(wire.begin(), wire.end()), a.address);
  clock.advance(common::Millis(37));
  pump(b);
  pump(a);
  {
    auto e = peer_of(a, b)->read()->endpoint.read();
    EXPECT_EQ(e->latencyinfo.latest_measurement_msec, 37u);
    EXPECT_TRUE(e->latencyinfo.pending_poll_packets.empty());
  }

  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  {
    auto d = a.node.device->read();
    auto p = peer_of(a, b)->read();
    poll_peer::handle_latency_poll_reply(*d, *p, {5, 43, 1, 0});
  }
  EXPECT_TRUE(sink->contains("Latency poll response arrived too late, ignoring"));
  EXPECT_EQ(peer_of(a, b)->read()->endpoint.read()->latencyinfo.latest_measurement_msec, 37u);
}

// A peer that adds us sends an empty datagram to our address to open its NAT
// (a healthy start has one from each peer): dropped without an error line,
// while a datagram too short for any message still is one.
TEST_F(UdpReceive, EmptyNatOpeningDatagramIsNoInvalidPacket) {
  connect();
  struct Case {
    const char* what;
    Bytes datagram;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"NAT opening", {}, {}},
      {"three bytes", {1, 2, 3}, {"Invalid packet: ()"}},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scoped(sink);
    take_sent();
    network->send({c.datagram, sa("192.0.2.99:40000"), a.address});
    pump(a);
    EXPECT_EQ(sink->messages_at(common::log::Level::Error), c.errors) << c.what;
    EXPECT_TRUE(take_sent(a.address).empty()) << c.what;  // nothing answered
    EXPECT_EQ(return_address(a, b), b.address) << c.what;
  }
}

// ------------------------------------------------------------ key rotation

TEST_F(UdpReceive, KeyRotationFromAnUnknownCertificateChangesNothingSilently) {
  const handshakecert::PublicKey before = *peer_of(a, b)->read()->public_key;
  testing::Node stranger = testing::make_node("wg-c", clock, random);
  const Bytes message = testing::key_rotation_message(stranger, a.node, clock, random);
  auto sink = std::make_shared<common::log::CaptureSink>();
  {
    common::log::ScopedSink scoped(sink);
    auto d = a.node.device->read();
    EXPECT_FALSE(d->handle_datagram(sa("192.0.2.3:51820"), message, scratch, true, *a.socket));
  }
  EXPECT_EQ(*peer_of(a, b)->read()->public_key, before);
  // The device adds no line of its own (the membership reader reports the
  // unknown hash itself), and none is an error: the first initiation of a
  // peer that learnt of us before we learnt of it comes with such a message.
  for (const auto& line : sink->lines()) {
    EXPECT_FALSE(line.target.starts_with("glenwick::device")) << line.message;
  }
  EXPECT_TRUE(sink->contains("Cannot get peer from hash"));
  EXPECT_EQ(sink->messages_at(common::log::Level::Error), std::vector<std::string>{});

  // The known sender's message, through the receive pass, rotates the peer.
  b.node.rekey(random);
  network->send({testing::key_rotation_message(b.node, a.node, clock, random), b.address, a.address});
  pump(a);
  EXPECT_EQ(*peer_of(a, b)->read()->public_key, b.node.public_key);
}

// ---------------------------------------------------------------- thread

TEST(UdpHandlerThread, EndsOnTheExitFlagAndReportsIt) {
  common::FakeClock clock;
  common::DeterministicRandom random{1};
  auto network = std::make_shared<MemoryNetwork>();
  for (const bool keyed : {false, true}) {
    auto device =
        std::make_shared<common::RwLock<Device>>(std::in_place, "wg0", 1420, clock, random);
    if (keyed) {
      std::array<uint8_t, 32> key{};
      random.fill(key);
      (void)device->write()->set_key(testing::make_cert(random));
      ASSERT_TRUE(device->write()->recreate_peer_tunnels(key));
    }
    auto exit_flag = std::make_shared<std::atomic<bool>>(true);
    int exited = 0;
    udp_handler_thread(device, std::make_shared<FakeUdpSocket>(network, sa("192.0.2.1:1")),
                       std::make_shared<FakeTun>(), exit_flag, [&] { ++exited; });
    EXPECT_EQ(exited, 1) << keyed;
  }
}

}  // namespace
}  // namespace glenwick::device
