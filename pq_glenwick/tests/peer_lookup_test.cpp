// Device::peer_for_packet: finding the sender of each kind of verified packet,
// and the signed membership messages it applies on the spot.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/multicast_membership.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/pq_handshake.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device {
namespace {

using Bytes = std::vector<uint8_t>;
using noise::ParsedPacket;

const common::IpAddress kGroup = common::IpAddress::v4({239, 1, 2, 3});
const common::IpAddress kListener = common::IpAddress::v4({192, 168, 7, 20});

// Throws instead of using ASSERT, which cannot be used in a function that returns a value. The
// exception fails the test that called it.
ParsedPacket parsed(const Bytes& datagram) {
  auto p = ParsedPacket::parse(datagram);
  if (!p) throw std::runtime_error("not a tunnel message");
  return *p;
}

// Lines logged at or above `level`.
size_t lines_at_least(const common::log::CaptureSink& sink, common::log::Level level) {
  size_t n = 0;
  // More severe levels have smaller values, hence the reversed-looking comparison.
  for (const auto& line : sink.lines()) n += line.level <= level ? 1 : 0;
  return n;
}

// Two devices, a and b, on a fake clock and seeded random numbers. The usual pattern is that b
// produces a datagram with its own tunnel to a, and lookup() asks a who sent it. The two
// directions are registered separately: b needs a as a peer to produce anything, while a knows b
// only if the test says so.
class PeerLookup : public ::testing::Test {
 protected:
  // The clock and the random source are declared before the nodes because members are built in
  // this order and make_node needs both.
  common::FakeClock clock;
  common::DeterministicRandom random{33};
  testing::Node a = testing::make_node("wg-a", clock, random);
  testing::Node b = testing::make_node("wg-b", clock, random);
  // Captures nothing until a test installs it with a ScopedSink, so a test can leave its own setup
  // out of the log it checks.
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  Bytes out = Bytes(65535);

  // The adjust hook runs on the finished update just before it is applied, so it can override any
  // field, the key included. A failing ASSERT leaves this helper only and the test carries on.
  void add(testing::Node& self, const testing::Node& peer, const std::string& name,
           const std::function<void(PeerUpdate&)>& adjust = {}) {
    PeerUpdate u = testing::add_update(self, peer, name);
    if (adjust) adjust(u);
    ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  }
  void remove(testing::Node& self, const testing::Node& peer) {
    PeerUpdate u;
    u.public_key = peer.public_key;
    u.remove = true;
    ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  }
  // The peer must already have been added to self, since the result of find_peer is dereferenced
  // without a check.
  static SharedTunnel tunnel_to(const testing::Node& self, const testing::Node& peer) {
    return self.device->read()->find_peer(peer.public_key)->read()->current_tunnel();
  }
  // Builds the message in the format that the sender's tunnel has settled on, so it depends on how
  // the peer was added. The returned bytes are separate from the shared buffer, which the next
  // call can overwrite.
  Bytes initiation(const testing::Node& from, const testing::Node& to) {
    const SharedTunnel t = tunnel_to(from, to);
    auto guard = t->write();
    return noise::testing::single_datagram(noise::handshake::format_handshake_initiation(
        *guard, guard->handshake_method(), guard->cpa_kem(), out, true));
  }

  // The receive path's call, with the maps held as it holds them. K is the
  // device's certificate key (it has one).
  Device::PacketPeer lookup(const testing::Node& at, const ParsedPacket& packet,
                            std::optional<std::array<uint8_t, 32>> k = std::nullopt) {
    auto d = at.device->read();
    // The update lock comes after the device's read lock and before the two peer maps. All four
    // are held across the call and released on return; the peer in the result is a shared pointer
    // and outlives them.
    auto held = d->update_lock().lock();
    auto peers = d->peers().read();
    auto by_hash = d->peers_by_cert_hash().read();
    // The fallback is evaluated even when a key is passed in, so the device needs its certificate
    // either way.
    const std::array<uint8_t, 32> key = k.value_or(d->host_cert()->public_key().as_bytes());
    return d->peer_for_packet(packet, *d->private_key(), *d->public_key(), key, *peers, *by_hash);
  }
  SharedPeer peer_of(const testing::Node& at, const testing::Node& peer) {
    return at.device->read()->find_peer(peer.public_key);
  }
};

// ------------------------------------------------------------------ classic

TEST_F(PeerLookup, ClassicInitiationFindsPeerRegisteredUnderNonCanonicalKey) {
  // a knows b under another spelling of b's key: the top bit set, which X25519
  // ignores.
  add(a, b, "b", [&](PeerUpdate& u) {
    std::array<uint8_t, 32> k = b.public_key.bytes();
    // Byte 31 is the last of the little-endian key, so this sets bit 255. Both spellings give the
    // same shared secrets but differ as map keys, and a lookup by raw bytes would miss the peer.
    k[31] |= 0x80;
    u.public_key = handshakecert::PublicKey(k);
  });
  add(b, a, "a");
  const Bytes init = initiation(b, a);
  // Makes sure the classic format was really used before the lookup is judged.
  ASSERT_EQ(init.size(), noise::kHandshakeInitSize);
  const Device::PacketPeer found = lookup(a, parsed(init));
  ASSERT_NE(found.peer, nullptr);
  EXPECT_EQ(found.peer->read()->name, "b");
  EXPECT_FALSE(found.decapsulation.has_value());
}

TEST_F(PeerLookup, ClassicInitiationFromUnknownKeyFindsNothingSilently) {
  testing::Node c = testing::make_node("wg-c", clock, random);
  // a gets a peer of its own, so the miss is due to the unknown key and not to an empty peer map.
  add(a, c, "c");
  add(b, a, "a");
  const Bytes init = initiation(b, a);
  // Installed after the initiation is built, so the log holds the lines of the lookup alone.
  common::log::ScopedSink scoped(log);
  EXPECT_EQ(lookup(a, parsed(init)).peer, nullptr);
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(PeerLookup, ClassicInitiationSealedToAnotherDeviceFindsNothing) {
  testing::Node c = testing::make_node("wg-c", clock, random);
  // c does know b, so finding nothing can only come from the message being sealed to a's key.
  add(c, b, "b");
  add(b, a, "a");
  EXPECT_EQ(lookup(c, parsed(initiation(b, a))).peer, nullptr);
}

// -------------------------------------------------------------------- index

TEST_F(PeerLookup, IndexedKindsFindPeerByUpperTwentyFourBits) {
  testing::Node c = testing::make_node("wg-c", clock, random);
  add(a, b, "b");  // index 0
  add(a, c, "c");  // index 1
  struct Kind {
    uint32_t type;
    size_t length;
    size_t receiver_offset;
  };
  // The receiver index sits at offset 8 in type 2 and type 142 messages and at offset 4 in the
  // others. Type 2 appears with two lengths, 92 and 1208, since the length tells the classic
  // response from a post-quantum one.
  const std::vector<Kind> kinds = {{2, 92, 8},   {2, 1208, 8}, {142, 1336, 8},
                                   {3, 64, 4},   {4, 32, 4},   {4, 1000, 4},
                                   {5, 52, 4}};
  // The peer's index is the receiver value shifted right by 8 bits; the low byte plays no part.
  // 0x0ff gives 0 and so b, 0x100 gives 1 and so c, and 0x200 gives 2, which no peer has.
  const std::vector<std::pair<uint32_t, const char*>> receivers = {
      {0x000, "b"}, {0x0ff, "b"}, {0x100, "c"}, {0x1ff, "c"}, {0x200, nullptr}};
  for (const Kind& k : kinds) {
    for (const auto& [receiver, name] : receivers) {
      SCOPED_TRACE(::testing::Message() << "type " << k.type << " length " << k.length
                                        << " receiver " << receiver);
      // The rest of the datagram stays zero: this lookup reads the receiver index and does not
      // authenticate the contents.
      Bytes datagram(k.length, 0);
      common::store_u32_le(datagram.data(), k.type);
      common::store_u32_le(datagram.data() + k.receiver_offset, receiver);
      const SharedPeer found = lookup(a, parsed(datagram)).peer;
      if (name == nullptr) {
        EXPECT_EQ(found, nullptr);
      } else {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->read()->name, name);
      }
    }
  }
}

TEST_F(PeerLookup, ProtocolDataIsLogged) {
  add(a, b, "b");
  // The receiver field is left at zero, which is index 0 and so the first peer added.
  Bytes datagram(52, 0);
  common::store_u32_le(datagram.data(), noise::kProtocolDataType);
  common::log::ScopedSink scoped(log);
  EXPECT_NE(lookup(a, parsed(datagram)).peer, nullptr);
  EXPECT_TRUE(log->contains("Handling protocol data packet from peer."));
}

// ----------------------------------------------------------- post-quantum

// Each device holds a cached McEliece key pair; each knows the other's public
// key from a file.
class PqPeerLookup : public PeerLookup {
 protected:
  common::testing::TempDir dir;
  const oqs::testing::McElieceTestKeys& a_keys = oqs::testing::mceliece_test_keys(0);
  const oqs::testing::McElieceTestKeys& b_keys = oqs::testing::mceliece_test_keys(1);

  // Both devices get their secret key here, before connect() adds the peers and their tunnels come
  // into being.
  void SetUp() override {
    noise::testing::write_pq_key_file(dir.path() / "a.pq", a_keys.public_key);
    noise::testing::write_pq_key_file(dir.path() / "b.pq", b_keys.public_key);
    a.device->write()->set_pq_private_key(std::make_shared<const common::SecretBytes>(
        std::span<const uint8_t>(a_keys.secret_key)));
    b.device->write()->set_pq_private_key(std::make_shared<const common::SecretBytes>(
        std::span<const uint8_t>(b_keys.secret_key)));
  }
  // The client version in the address record selects the handshake format, so both sides must be
  // given the same one. Each entry names the other side's key file: a's entry for b points to
  // b.pq.
  void connect(noise::ProtocolVersion version) {
    add(a, b, "b", [&](PeerUpdate& u) {
      u.pq_public_key = (dir.path() / "b.pq").string();
      u.addressinfo.client_version = version;
    });
    add(b, a, "a", [&](PeerUpdate& u) {
      u.pq_public_key = (dir.path() / "a.pq").string();
      u.addressinfo.client_version = version;
    });
  }
};

TEST_F(PqPeerLookup, InitiationOpensWithDecapsulationAndTunnelReusesIt) {
  struct Format {
    noise::ProtocolVersion version;
    ParsedPacket::Kind kind;
    size_t response;
  };
  // Version 3.5.9 leads to the Pq35 initiation with a 1208-byte response, and 3.7.0 to the Post35
  // one with 1336 bytes.
  for (const Format f : {Format{{3, 5, 9}, ParsedPacket::Kind::HandshakeInitPq35, 1208},
                         Format{{3, 7, 0}, ParsedPacket::Kind::HandshakeInitPost35, 1336}}) {
    SCOPED_TRACE(f.response);
    connect(f.version);
    const Bytes init = initiation(b, a);
    const ParsedPacket packet = parsed(init);
    ASSERT_EQ(packet.kind(), f.kind);

    Device::PacketPeer found = lookup(a, packet);
    ASSERT_NE(found.peer, nullptr);
    // Compares pointers: the lookup must return the very peer object that the device's map holds.
    EXPECT_EQ(found.peer, peer_of(a, b));
    ASSERT_TRUE(found.decapsulation.has_value());
    // Also a pointer comparison, so the decapsulation shares the device's key object and does not
    // hold a copy.
    EXPECT_EQ(found.decapsulation->secret_key, a.device->read()->pq_private_key());

    // The tunnel takes the device's decapsulation instead of making its own: a
    // forged secret for the same key and ciphertext makes the identity block
    // fail to open (and changes nothing).
    const SharedTunnel at_a = tunnel_to(a, b);
    // The shared secret keeps its default value. Key and ciphertext are enough for the tunnel to
    // accept the decapsulation as matching, so the failure below shows that it used the forged
    // secret.
    noise::McElieceDecapsulation forged;
    forged.secret_key = found.decapsulation->secret_key;
    forged.ciphertext = found.decapsulation->ciphertext;
    EXPECT_EQ(at_a->write()->handle_verified_packet(packet, out, &forged).error(),
              noise::TunnelError::InvalidAeadTag);

    // With the real one it answers, and b completes the exchange with that
    // answer.
    const Bytes response = noise::testing::single_datagram(
        at_a->write()->handle_verified_packet(packet, out, &*found.decapsulation));
    // The same packet is answered here after the forged attempt failed, which confirms that the
    // failure left the tunnel's state alone.
    ASSERT_EQ(response.size(), f.response);
    const SharedTunnel at_b = tunnel_to(b, a);
    const noise::TunnResult done = at_b->write()->handle_verified_packet(parsed(response), out);
    // The initiator has something to send once it accepts the response; an error or an empty
    // result would fail here.
    EXPECT_NE(done.get_if<noise::TunnResult::WriteToNetwork>(), nullptr);

    // Both directions are removed so that the next format starts with new peers and tunnels.
    remove(a, b);
    remove(b, a);
  }
}

TEST_F(PqPeerLookup, InitiationFailuresFindNothing) {
  connect({3, 7, 0});
  // Built once, while the peers exist, and reused for the three failures below.
  const Bytes init = initiation(b, a);
  const ParsedPacket packet = parsed(init);
  common::log::ScopedSink scoped(log);

  // Sealed for another key K: the identity block does not open.
  std::array<uint8_t, 32> other_k{};
  other_k.fill(7);
  EXPECT_EQ(lookup(a, packet, other_k).peer, nullptr);

  // A sender that is not (or no longer) a peer: nothing beyond the parse's
  // own trace and debug lines.
  remove(a, b);
  // Drops the lines of the first lookup and of the removal, so the exact count below concerns one
  // call.
  log->clear();
  const Device::PacketPeer found = lookup(a, packet);
  EXPECT_EQ(found.peer, nullptr);
  EXPECT_FALSE(found.decapsulation.has_value());
  EXPECT_EQ(lines_at_least(*log, common::log::Level::Info), 0u);
  // The second of the two lines shows that the KEM had already been loaded when the sender proved
  // unknown. The result carries no decapsulation all the same, because there is no peer to use it.
  ASSERT_EQ(log->lines().size(), 2u);
  EXPECT_EQ(log->lines()[0].message, "wg-a Parse pq handshake anon");
  EXPECT_EQ(log->lines()[1].message, "Loaded McEliece KEM");

  // No McEliece secret key: nothing is tried.
  a.device->write()->set_pq_private_key(nullptr);
  log->clear();
  EXPECT_EQ(lookup(a, packet).peer, nullptr);
  EXPECT_TRUE(log->contains("pq priv key not set"));
  // Without a secret key the lookup must stop before it reaches the KEM.
  EXPECT_FALSE(log->contains("Loaded McEliece KEM"));
}

// The key is compared by content, so an equal copy matches although it is another object, while
// one different fill byte does not.
TEST(McElieceDecapsulation, MatchesOnlySameKeyBytesAndCiphertext) {
  auto key = std::make_shared<const common::SecretBytes>(Bytes(13568, 0x11));
  noise::McElieceDecapsulation d;
  d.secret_key = key;
  d.ciphertext.fill(0x22);
  std::array<uint8_t, 188> ct{};
  ct.fill(0x22);
  EXPECT_TRUE(d.matches(*key, ct));
  EXPECT_TRUE(d.matches(common::SecretBytes(Bytes(13568, 0x11)), ct));  // a copy of the key
  EXPECT_FALSE(d.matches(common::SecretBytes(Bytes(13568, 0x12)), ct));
  // Changes the last of the 188 bytes, so a comparison that stopped early would be caught.
  ct[187] = 0;
  EXPECT_FALSE(d.matches(*key, ct));
}

// --------------------------------------------------------------- membership

class MembershipLookup : public PeerLookup {
 protected:
  // Replaces the base setup with peers in both directions: b needs a tunnel to a to produce the
  // message, and a needs b as a peer to recognise the signer.
  void SetUp() override {
    add(a, b, "b");
    add(b, a, "a");
    // The membership path is gated on a post-quantum key; any will do (set
    // after the peers, whose tunnels would refuse this one).
    a.device->write()->set_pq_private_key(std::make_shared<const common::SecretBytes>(size_t{32}));
  }
  // Signs as b with its tunnel to a. The handshake lock is taken while the tunnel's write lock is
  // held, and both are released once the bytes have been copied out.
  Bytes signed_message(bool join) {
    const SharedTunnel t = tunnel_to(b, a);
    auto guard = t->write();
    auto hs = guard->handshake().lock();
    std::array<uint8_t, noise::kMembershipSignedSize> dst{};
    EXPECT_TRUE(noise::format_multicast_membership_message(*guard, *hs, kGroup, kListener, join, dst)
                    .has_value());
    return Bytes(dst.begin(), dst.end());
  }
  // Returns null when the group has no entry. Otherwise the pointer leads to a copy in the
  // fixture, because the database may be read only under the locks that end with this call. The
  // next call overwrites that copy.
  const noise::MembershipDatabase::Listeners* listeners() {
    auto d = a.device->read();
    auto db = d->multicast_db()->read();
    const auto* l = db->find(kGroup);
    listeners_copy = l ? *l : noise::MembershipDatabase::Listeners{};
    return l ? &listeners_copy : nullptr;
  }
  noise::MembershipDatabase::Listeners listeners_copy;
};

TEST_F(MembershipLookup, SignedJoinAndLeaveChangeDatabaseAndYieldNoPeer) {
  EXPECT_EQ(lookup(a, parsed(signed_message(true))).peer, nullptr);
  ASSERT_NE(listeners(), nullptr);
  // Reads the copy filled by the call just above. The listener is recorded under the signer's
  // certificate key, not its tunnel key.
  EXPECT_EQ(listeners_copy,
            noise::MembershipDatabase::Listeners{b.cert->public_key().as_bytes()});

  EXPECT_EQ(lookup(a, parsed(signed_message(false))).peer, nullptr);
  // Null and not an empty set: when the last listener leaves, the group's entry goes too.
  EXPECT_EQ(listeners(), nullptr);
}

TEST_F(MembershipLookup, SignedMessageIgnoredWithoutPqKey) {
  // Undoes the key from SetUp; the peers and the signed message are the same as in the successful
  // case.
  a.device->write()->set_pq_private_key(nullptr);
  common::log::ScopedSink scoped(log);
  EXPECT_EQ(lookup(a, parsed(signed_message(true))).peer, nullptr);
  EXPECT_EQ(listeners(), nullptr);
  EXPECT_TRUE(log->contains("pq priv key not set"));
}

TEST_F(MembershipLookup, SignedMessageFromUnknownSignerIgnored) {
  // The message is made while everything is in place, and then the signer is removed from a. The
  // signature itself is unchanged; what is missing is a peer under the signer's hash.
  const Bytes message = signed_message(true);
  remove(a, b);
  common::log::ScopedSink scoped(log);
  EXPECT_EQ(lookup(a, parsed(message)).peer, nullptr);
  EXPECT_EQ(listeners(), nullptr);
  EXPECT_TRUE(log->contains("Cannot get peer from hash"));
}

TEST_F(MembershipLookup, AnonymousMessageYieldsNoPeer) {
  // The receive path handles key rotations before it asks for a peer; only
  // the frame's type and length matter here.
  Bytes message(noise::kMembershipAnonSize, 0);
  common::store_u32_le(message.data(), noise::kMembershipAnonType);
  ASSERT_EQ(parsed(message).kind(), ParsedPacket::Kind::MembershipAnonymous);
  EXPECT_EQ(lookup(a, parsed(message)).peer, nullptr);
  // The lookup leaves the database alone for this kind, unlike the signed messages above.
  EXPECT_EQ(listeners(), nullptr);
}

}  // namespace
}  // namespace glenwick::device
