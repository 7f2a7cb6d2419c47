// Two devices over an in-memory network: traffic across peer key rotations.
//
// The receive side here is a reduced stand-in for the device's receive path:
// it finds the peer by receiver index (or, for an initiation, takes the only
// peer), hands handshakes to the tunnel, opens data with the tunnel's session or
// its chained predecessor, writes packets to the tunnel interface and drains the
// tunnel's queue after every datagram it answers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/multicast_membership_message.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device {
namespace {

using testing::FakeTun;
using testing::FakeUdpSocket;
using testing::MemoryNetwork;

struct Host {
  testing::Node node;
  std::shared_ptr<FakeUdpSocket> socket;
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  common::SocketAddress peer_address;
};

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

SharedPeer only_peer(const Device& d) {
  auto peers = d.peers().read();
  return peers->empty() ? nullptr : peers->begin()->second;
}

// The data case of the datagram dispatch: the tunnel's own session first, then
// the chained predecessor's (which does not change the current session).
common::Result<std::span<uint8_t>, noise::TunnelError> open_data(noise::Tunn& t,
                                                                 std::span<const uint8_t> datagram,
                                                                 std::span<uint8_t> dst) {
  auto packet = noise::parse_data_packet(datagram);
  if (!packet) return common::fail(packet.error());
  const size_t slot = packet->receiver_idx & 7;
  std::shared_ptr<noise::Session> own = *t.session(slot)->read();
  std::shared_ptr<noise::Session> old;
  if (t.chained_tunnel()) old = *t.chained_tunnel()->sessions[slot]->read();
  if (own) {
    auto opened = own->decrypt_packet(*packet, dst);
    if (opened || !old) {
      if (opened) {
        t.set_current_session(packet->receiver_idx);
        t.tick_packet_received();
      }
      return opened;
    }
  }
  if (!old) return common::fail(noise::TunnelError::NoCurrentSession);
  return old->decrypt_packet(*packet, dst);
}

class TwoDevices : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{2024};
  std::shared_ptr<MemoryNetwork> network = std::make_shared<MemoryNetwork>();
  const common::SocketAddress addr_a{common::IpAddress::v4({192, 0, 2, 1}), 51820};
  const common::SocketAddress addr_b{common::IpAddress::v4({192, 0, 2, 2}), 51820};
  Host a{testing::make_node("wg-a", clock, random), nullptr, std::make_shared<FakeTun>(), {}};
  Host b{testing::make_node("wg-b", clock, random), nullptr, std::make_shared<FakeTun>(), {}};
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
  std::vector<uint8_t> out = std::vector<uint8_t>(65535);

  void SetUp() override {
    a.socket = std::make_shared<FakeUdpSocket>(network, addr_a);
    b.socket = std::make_shared<FakeUdpSocket>(network, addr_b);
    a.peer_address = addr_b;
    b.peer_address = addr_a;
    for (Host* h : {&a, &b}) {
      auto d = h->node.device->write();
      d->set_transports(h->socket, nullptr);
      d->set_tun(h->tun);
      // Key-rotation messages are read only by devices with a post-quantum key.
      d->set_pq_private_key(std::make_shared<const common::SecretBytes>(size_t{32}));
    }
    // Both sides configure the same preshared key for each other.
    for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      PeerUpdate u = testing::add_update(self->node, peer->node, "peer");
      std::array<uint8_t, 32> psk{};
      psk.fill(0x5a);
      u.preshared_key = common::SecretArray<32>(psk);
      ASSERT_TRUE(self->node.device->write()->update_peer(std::move(u)));
      auto p = self->node.device->read()->find_peer(peer->node.public_key);
      p->read()->endpoint.write()->conn = self->socket;
    }
  }

  static void send_result(Host& h, const noise::TunnResult& r) {
    if (const auto* w = r.get_if<noise::TunnResult::WriteToNetwork>()) {
      (void)h.socket->send_to(w->packet, h.peer_address);
    } else if (const auto* ps = r.get_if<noise::TunnResult::WritePackets>()) {
      for (const auto& p : ps->packets) (void)h.socket->send_to(p, h.peer_address);
    }
  }

  // What the interface handler does with one outbound packet.
  void send(Host& h, const std::string& text) {
    const SharedPeer peer = only_peer(*h.node.device->read());
    const SharedTunnel t = peer->read()->current_tunnel();
    const std::vector<uint8_t> packet = bytes_of(text);
    send_result(h, noise::Tunn::encapsulate_locked(*t, {packet}, buf));
  }

  void flush(Host& h, const SharedTunnel& t) {
    for (int i = 0; i < 1100; ++i) {
      auto guard = t->write();
      auto packet = guard->dequeue_packet();
      if (!packet) return;
      const noise::TunnResult r = guard->encapsulate(packet->view(), out);
      send_result(h, r);
    }
  }

  void receive(Host& h, std::span<const uint8_t> datagram) {
    auto d = h.node.device->read();
    auto held = d->update_lock().lock();
    common::ByteReader reader(datagram);
    const uint32_t type = reader.u32_le();
    const uint32_t sender = reader.u32_le();
    const uint32_t receiver = type == noise::kHandshakeResponseType ? reader.u32_le() : sender;
    const SharedPeer peer =
        type == noise::kHandshakeInitType ? only_peer(*d) : d->find_peer_by_index(receiver >> 8);
    if (!peer) return;
    auto p = peer->read();
    const SharedTunnel t = p->current_tunnel();
    if (type == noise::kDataType) {
      auto opened = open_data(*t->write(), datagram, out);
      if (opened && !opened->empty()) h.tun->write(*opened);
      return;
    }
    // The device's verification, then the tunnel: the receive path without
    // its peer lookup.
    noise::StunRequestInfo stun(random);
    noise::VerifiedPacket verified = d->rate_limiter()->verify_packet(
        std::nullopt, datagram, out, d->handshake_key(), true, stun);
    auto* parsed = std::get_if<noise::ParsedPacket>(&verified);
    const noise::TunnResult r = parsed != nullptr ? t->write()->handle_verified_packet(*parsed, out)
                                                  : std::get<noise::TunnResult>(verified);
    send_result(h, r);
    if (r.is<noise::TunnResult::WriteToNetwork>()) flush(h, t);
  }

  // Delivers datagrams until none is left (bounded).
  void settle() {
    for (int i = 0; i < 100; ++i) {
      bool any = false;
      for (Host* h : {&a, &b}) {
        while (auto r = h->socket->recv_from(buf)) {
          any = true;
          const std::vector<uint8_t> datagram(buf.begin(), buf.begin() + r->length);
          receive(*h, datagram);
        }
      }
      if (!any) return;
    }
    FAIL() << "the network did not settle";
  }

  static bool got(const Host& h, const std::string& text) {
    for (const auto& p : h.tun->written()) {
      if (p == bytes_of(text)) return true;
    }
    return false;
  }

  static SharedPeer peer_of(Host& h) { return only_peer(*h.node.device->read()); }

  static std::shared_ptr<noise::Session> current_session(const SharedPeer& peer) {
    const SharedTunnel t = peer->read()->current_tunnel();
    auto tunnel = t->read();
    return *tunnel->session(tunnel->current_session_index() & 7)->read();
  }

  // The last data datagram a host sent.
  std::vector<uint8_t> last_data_from(const common::SocketAddress& from) const {
    std::vector<uint8_t> last;
    for (const auto& d : network->sent()) {
      if (d.source == from && common::load_u32_le(d.bytes.data()) == noise::kDataType)
        last = d.bytes;
    }
    return last;
  }

  // The type-128 message a post-quantum tunnel of `from` writes ahead of an
  // initiation to `to`: from's current static key, stamped now, signed with
  // from's certificate and sealed to to's.
  std::vector<uint8_t> key_rotation_message(const Host& from, const Host& to) {
    return testing::key_rotation_message(from.node, to.node, clock, random);
  }

  // What the receive path does with an admitted type-128 datagram.
  static void deliver_key_rotation(Host& to, const std::vector<uint8_t>& datagram) {
    auto frame = noise::parse_multicast_membership_message(datagram);
    ASSERT_TRUE(frame.has_value());
    to.node.device->read()->handle_key_rotation_message(*frame);
  }
};

TEST_F(TwoDevices, TrafficKeepsFlowingAcrossKeyRotations) {
  send(a, "a->b 1");
  settle();
  ASSERT_TRUE(got(b, "a->b 1"));
  send(b, "b->a 1");
  settle();
  ASSERT_TRUE(got(a, "b->a 1"));
  // What b's initiations carried with its first key; recorded by an onlooker.
  const std::vector<uint8_t> first_message = key_rotation_message(b, a);
  deliver_key_rotation(a, first_message);

  const SharedPeer a_to_b = peer_of(a);
  const std::shared_ptr<noise::Session> session = current_session(a_to_b);
  ASSERT_TRUE(session);
  const uint64_t counter = session->next_sending_counter();
  const std::vector<uint8_t> recorded = last_data_from(addr_a);
  const handshakecert::PublicKey first_key = b.node.public_key;

  // b takes a new private key and announces it; a rotates its peer record.
  clock.advance(common::Seconds(60));
  b.node.rekey(random);
  const std::vector<uint8_t> second_message = key_rotation_message(b, a);
  deliver_key_rotation(a, second_message);
  {
    auto d = a.node.device->read();
    EXPECT_EQ(d->find_peer(b.node.public_key), a_to_b);
    EXPECT_EQ(d->find_peer(first_key), nullptr);
    const SharedTunnel t = a_to_b->read()->current_tunnel();
    // The running session sits in the new tunnel's slot as the same object.
    EXPECT_EQ(*t->read()->session(session->receiving_index() & 7)->read(), session);
  }

  // The first packet after the rotation still goes out on the running session,
  // with the next counter, while the new handshake runs.
  send(a, "a->b 2");
  EXPECT_EQ(session->next_sending_counter(), counter + 1);
  const std::vector<uint8_t> bridged = last_data_from(addr_a);
  EXPECT_EQ(common::load_u64_le(bridged.data() + 8), counter);
  settle();
  ASSERT_TRUE(got(b, "a->b 2"));
  EXPECT_NE(current_session(a_to_b), session);  // the handshake under b's new key completed

  send(a, "a->b 3");
  send(b, "b->a 2");
  settle();
  EXPECT_TRUE(got(b, "a->b 3"));
  EXPECT_TRUE(got(a, "b->a 2"));

  // A recorded packet of the old session is refused: the window is shared.
  const size_t delivered = b.tun->written().size();
  receive(b, recorded);
  EXPECT_EQ(b.tun->written().size(), delivered);

  // Rotating back to the key the tunnel has just chained is refused.
  a.node.device->read()->rotate_peer_key(b.node.cert->public_key(), first_key, std::nullopt);
  EXPECT_EQ(a.node.device->read()->find_peer(first_key), nullptr);

  // A second rotation; then replays of the two earlier messages. Their
  // signatures still verify and the chained-key rule no longer catches the
  // first, but both are older than the last message accepted.
  clock.advance(common::Seconds(60));
  b.node.rekey(random);
  deliver_key_rotation(a, key_rotation_message(b, a));
  ASSERT_EQ(a.node.device->read()->find_peer(b.node.public_key), a_to_b);
  auto sink = std::make_shared<common::log::CaptureSink>();
  {
    common::log::ScopedSink scoped(sink);
    deliver_key_rotation(a, first_message);
    deliver_key_rotation(a, second_message);
  }
  EXPECT_EQ(sink->count("its stamp is not newer than the last one accepted"), 2u);
  EXPECT_EQ(*a_to_b->read()->public_key, b.node.public_key);

  send(a, "a->b 4");
  settle();
  send(b, "b->a 3");
  settle();
  EXPECT_TRUE(got(b, "a->b 4"));
  EXPECT_TRUE(got(a, "b->a 3"));
}

TEST_F(TwoDevices, KeyRotationMessagesNeedALocalPqKeyAndAValidSeal) {
  const handshakecert::PublicKey before = *peer_of(a)->read()->public_key;
  b.node.rekey(random);
  const std::vector<uint8_t> message = key_rotation_message(b, a);

  std::vector<uint8_t> tampered = message;
  tampered[60] ^= 1;  // inside the sealed body
  deliver_key_rotation(a, tampered);
  EXPECT_EQ(*peer_of(a)->read()->public_key, before);

  auto sink = std::make_shared<common::log::CaptureSink>();
  {
    common::log::ScopedSink scoped(sink);
    a.node.device->write()->set_pq_private_key(nullptr);
    deliver_key_rotation(a, message);
  }
  EXPECT_TRUE(sink->contains("pq priv key not set"));
  EXPECT_EQ(*peer_of(a)->read()->public_key, before);

  a.node.device->write()->set_pq_private_key(
      std::make_shared<const common::SecretBytes>(size_t{32}));
  deliver_key_rotation(a, message);
  EXPECT_EQ(*peer_of(a)->read()->public_key, b.node.public_key);
}

}  // namespace
}  // namespace glenwick::device
