/*
 * Checks the two multicast membership messages end to end: type 128, which carries the sender's
 * static key, and type 129, which carries a signed join or leave. In most tests a writes and b
 * reads: a tunnel formats a datagram, the frame parser checks its type and length, and a reader
 * opens the body, looks up the sender's certificate by hash and verifies the contents. The
 * tampering tests change one input along that path and expect a particular error. Certificates
 * must be set before the tunnels are opened.
 */
#include "pq_glenwick/src/noise/multicast_membership.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/noise/cert_signature.h"
#include "pq_glenwick/src/noise/membership_database.h"
#include "pq_glenwick/src/noise/membership_key_chain.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/tests/tunnel_pair.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::noise {
namespace {

using handshakecert::HandshakeCert;
using testing::TunnelEnd;
using testing::TunnelPair;
using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;

using test_values::kGroup;
const common::IpAddress kListener = common::IpAddress::v4({192, 168, 7, 20});

// Gives an end of the pair a certificate that is a real Ed25519 key pair, and
// the device limiter keyed from it.
void use_real_cert(TunnelEnd& end, TunnelPair& pair, const std::string& name) {
  // The public half is derived from the same seed, so the two halves belong together. Without that
  // the signed writer refuses with WrongKey.
  Key32 seed{};
  pair.random.fill(seed);
  end.certificate = *HandshakeCert::open(seed, HandshakeCert::derive_public_key(seed));
  // Rebuilt after the certificate because it takes the new one as an argument.
  end.device_limiter = RateLimiter::create(name, end.certificate, end.static_private->public_key(),
                                           RateLimiter::kDeviceLimit, pair.clock, pair.random);
}

const Key32& cert_key(const TunnelEnd& end) { return end.certificate->public_key().as_bytes(); }

// The device map of a receiver that knows exactly `known` (certificate hash
// to certificate key).
PeerCertFinder finder_knowing(const TunnelEnd& known) {
  // Hash and key are copied into the lambda, so the finder keeps its answer even if the end's
  // certificate is replaced later.
  const auto hash = handshakecert::cert_hash(known.certificate->public_key());
  const Key32 key = cert_key(known);
  return [hash, key](const std::array<uint8_t, 16>& h) {
    if (h != hash) return PeerCertLookup{};
    return PeerCertLookup{PeerCertLookup::Outcome::Found, key};
  };
}
// Ignores the hash it is asked for, which forces a chosen lookup outcome on an otherwise valid
// message.
PeerCertFinder finder_returning(PeerCertLookup::Outcome outcome, Key32 key = {}) {
  return [outcome, key](const std::array<uint8_t, 16>&) { return PeerCertLookup{outcome, key}; };
}

// Opens a message's body (its key is public), lets `edit` change the
// plaintext and seals it again: what an attacker on the path can do.
void reseal(Bytes& datagram, std::span<const uint8_t, 32> receiver_key,
            const std::function<void(Bytes&)>& edit) {
  // The body lies between the header and the 32 bytes of MACs at the end. A type-128 datagram of
  // 212 bytes has 212 - 40 - 32 = 140 sealed bytes, and a type-129 one of 177 bytes has 105.
  const size_t body = datagram.size() - kMembershipBodyOffset - 32;
  // The hash binds the body to the receiver's key and to the 32 random bytes at offset 8, so
  // opening fails if either differs.
  const auto h3 = handshake::hash_h3(handshake::hash_h2(receiver_key),
                                     std::span<const uint8_t, 32>(datagram.data() + 8, 32));
  // The AEAD tag takes 16 bytes, leaving 124 bytes of plaintext for type 128 and 89 for type 129.
  Bytes plain(body - 16);
  const auto sealed = std::span<uint8_t>(datagram).subspan(kMembershipBodyOffset, body);
  ASSERT_TRUE(crypto::aead_chacha20_open(plain, handshake::key_k3(), 0, sealed, h3).has_value());
  edit(plain);
  // Sealing writes back in place, so edit must keep the plaintext's length. The two MACs are not
  // recomputed; the readers used here do not check them, since a resealed message with a proper
  // signature still reads.
  crypto::aead_chacha20_seal(sealed, handshake::key_k3(), 0, plain, h3);
}

// The frame's body points into the datagram, so the datagram must outlive the returned value.
MulticastMembershipMessage frame(const Bytes& datagram) {
  auto m = parse_multicast_membership_message(datagram);
  EXPECT_TRUE(m.has_value());
  return *m;
}

class MulticastMembership : public ::testing::Test {
 protected:
  MulticastMembership() {
    // Both ends get their certificates before either tunnel opens, because each configuration is
    // built from both ends.
    use_real_cert(a, pair, "wg-a");
    use_real_cert(b, pair, "wg-b");
    a.tunnel = open(a, b, 1);
    b.tunnel = open(b, a, 2);
  }

  // A post-quantum tunnel (method QuillfernPQ, a peer key file) from self to peer.
  std::shared_ptr<common::RwLock<Tunn>> open(const TunnelEnd& self, const TunnelEnd& peer,
                                             uint32_t index,
                                             const std::function<void(TunnConfig&)>& adjust = {}) {
    TunnConfig c = pair.config(self, peer, index);
    c.handshake_method = HandshakeMethod::QuillfernPQ;
    // A path is enough to open the tunnel and write membership messages. The test that runs a full
    // handshake replaces it with a real key file.
    c.peer_pq_key_file = "peer-pq.key";
    // Runs after the defaults are set, so a test can override any of them.
    if (adjust) adjust(c);
    auto t = Tunn::open(std::move(c), pair.clock, pair.random);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  static TunnResult write_anon(Tunn& t, std::span<uint8_t, kMembershipAnonSize> dst) {
    return handshake::format_multicast_membership(t, t.handshake_method(), dst);
  }
  static Bytes anon_from(const TunnelEnd& end) {
    // Takes the tunnel's write lock, so a test that has locked the same tunnel must release it
    // before calling.
    auto t = end.tunnel->write();
    std::array<uint8_t, kMembershipAnonSize> dst{};
    return testing::single_datagram(write_anon(*t, dst));
  }
  static common::Result<std::span<uint8_t>, TunnelError> write_signed(
      const TunnelEnd& end, std::span<uint8_t, kMembershipSignedSize> dst, bool join = true) {
    // The tunnel is locked first, then its handshake. Unlike the type-128 writer, this one is
    // handed the locked handshake.
    auto t = end.tunnel->write();
    auto hs = t->handshake().lock();
    return format_multicast_membership_message(*t, *hs, kGroup, kListener, join, dst);
  }
  static Bytes signed_from(const TunnelEnd& end, bool join = true) {
    std::array<uint8_t, kMembershipSignedSize> dst{};
    auto written = write_signed(end, dst, join);
    EXPECT_TRUE(written.has_value());
    // The message has a fixed size, so the whole buffer is the datagram. After a failed write the
    // recorded failure is followed by a buffer of zeros.
    return Bytes(dst.begin(), dst.end());
  }

  // b receiving, with b's certificate key as K and a registered.
  common::Result<AnonMembership, TunnelError> anon_at_b(const Bytes& datagram) {
    // K and the certificate both belong to b, while the finder knows only a; each tampering case
    // upsets one part of this arrangement.
    return parse_multicast_membership_anon(finder_knowing(a), cert_key(b), b.certificate,
                                           frame(datagram));
  }

  TunnelPair pair;
  // These refer into pair, so pair has to be declared before them.
  TunnelEnd& a = pair.a;
  TunnelEnd& b = pair.b;
};

TEST_F(MulticastMembership, AnonMessageCarriesStaticKeyToPeer) {
  {
    auto t = a.tunnel->write();
    // A non-zero current time lets the packet-sent timer be told apart from timers that were never
    // touched.
    t->store_timer(TimerName::TimeCurrent, 500);
  }
  const Bytes first = anon_from(a);
  ASSERT_EQ(first.size(), kMembershipAnonSize);
  EXPECT_EQ(common::load_u32_le(first.data()), 128u);
  EXPECT_EQ(common::load_u32_le(first.data() + 4), 1u << 8);  // next_index, no index used

  auto read = anon_at_b(first);
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(read->public_key, a.static_private->public_key());
  EXPECT_EQ(read->peer_cert_public_key, cert_key(a));
  EXPECT_EQ(read->cert_hash, handshakecert::cert_hash(a.certificate->public_key()));
  EXPECT_EQ(read->sender_idx, 1u << 8);
  {
    auto t = a.tunnel->write();
    EXPECT_EQ(read->timestamp, t->handshake().lock()->clock.now());  // the clock stands still
    // Only the packet-sent tick: no initiation was sent.
    EXPECT_EQ(t->timer(TimerName::TimeLastPacketSent), 500u);
    EXPECT_EQ(t->timer(TimerName::TimeLastInitiationSent), 0u);
    EXPECT_EQ(t->timer(TimerName::TimeLastHandshakeStarted), 0u);
    // Writing the message also asks for a handshake to follow; when nothing is written the flag
    // stays down.
    EXPECT_TRUE(t->take_want_handshake());
  }

  // A second message at the same instant: new random string and mask, same key.
  const Bytes second = anon_from(a);
  EXPECT_FALSE(std::equal(first.begin() + 8, first.begin() + 40, second.begin() + 8));
  // Bytes 40 to 179 are the sealed body. The MACs after it are left out, as they would differ
  // anyway once the random bytes do.
  EXPECT_FALSE(std::equal(first.begin() + 40, first.begin() + 180, second.begin() + 40));
  auto again = anon_at_b(second);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key, read->public_key);
}

TEST_F(MulticastMembership, SenderIndexIsLastIndexHandedOut) {
  // A post-quantum exchange needs each end's McEliece secret key and a file
  // with the other's public key.
  common::testing::TempDir dir;
  // Each end gets its own secret key and a file with the other's public key, and the tunnels must
  // be reopened afterwards to pick these up.
  const auto& ka = oqs::testing::mceliece_test_keys(0);
  const auto& kb = oqs::testing::mceliece_test_keys(1);
  a.pq_private_key = std::make_shared<const common::SecretBytes>(ka.secret_key);
  b.pq_private_key = std::make_shared<const common::SecretBytes>(kb.secret_key);
  testing::write_pq_key_file(dir.path() / "b.pq", kb.public_key);
  testing::write_pq_key_file(dir.path() / "a.pq", ka.public_key);
  a.tunnel = open(a, b, 1, [&](TunnConfig& c) { c.peer_pq_key_file = dir.path() / "b.pq"; });
  b.tunnel = open(b, a, 2, [&](TunnConfig& c) { c.peer_pq_key_file = dir.path() / "a.pq"; });
  testing::complete_handshake(pair, *a.tunnel->write(), *b.tunnel->write());
  const Bytes m = anon_from(a);
  // Before any handshake the index was 1 << 8 = 256; the handshake used one, giving 257. The
  // signed message below carries 257 as well, so writing these messages takes no new index.
  EXPECT_EQ(common::load_u32_le(m.data() + 4), (1u << 8) | 1u);
  const Bytes s = signed_from(a);
  EXPECT_EQ(common::load_u32_le(s.data() + 4), (1u << 8) | 1u);
  auto read = anon_at_b(m);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sender_idx, (1u << 8) | 1u);
}

// Both sides configured with a preshared key: the mask still uses the value
// the reader derives from the two certificate keys.
TEST_F(MulticastMembership, AnonMessageVerifiesWhenPresharedKeyIsSet) {
  common::SecretArray<32> psk;
  psk.span()[0] = 42;
  a.tunnel = open(a, b, 1, [&](TunnConfig& c) { c.preshared_key = psk.clone(); });
  // The reader is given no preshared key, only the finder, K and b's certificate, so success shows
  // that the configured key stayed out of the mask.
  auto read = anon_at_b(anon_from(a));
  ASSERT_TRUE(read.has_value()) << to_string(read.error());
  EXPECT_EQ(read->public_key, a.static_private->public_key());
}

TEST_F(MulticastMembership, AnonMessageOnlyAheadOfFreshPostQuantumInitiation) {
  struct Case {
    const char* name;
    HandshakeMethod method;
    bool pq_key_file;
    HandshakeState state;
  };
  // Each row breaks one condition and keeps the rest: the classic row still has a key file, and
  // the last two differ from a writable tunnel only in handshake state.
  Case cases[] = {
      {"classic method", HandshakeMethod::ClassicWireGuard, true, HandshakeNone{}},
      {"no peer key file", HandshakeMethod::QuillfernPQ, false, HandshakeNone{}},
      {"initiation received", HandshakeMethod::QuillfernPQ, true,
       HandshakeInitReceivedState{{}, {}, handshakecert::PublicKey{}, 9}},
      {"initiation sent", HandshakeMethod::QuillfernPQ, true,
       HandshakeInitSentState{
           (1u << 8) | 1u, {}, {}, EphemeralX25519{a.static_private->clone()}, {}}},
  };
  // The loop variable is not const because each handshake state is moved out of its row.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = open(a, b, 1, [&](TunnConfig& cfg) {
      cfg.handshake_method = c.method;
      if (!c.pq_key_file) cfg.peer_pq_key_file.reset();
    });
    auto t = tunnel->write();
    // The handshake lock lasts only for this statement, so it is free again before the writer
    // runs.
    t->handshake().lock()->state = std::move(c.state);
    std::array<uint8_t, kMembershipAnonSize> dst{};
    EXPECT_TRUE(write_anon(*t, dst).is<TunnResult::Done>());
    EXPECT_FALSE(t->take_want_handshake());
  }
}

TEST_F(MulticastMembership, ExpiredHandshakeResetsTimersEvenWithoutMessage) {
  // The classic method means no message can be written, which separates the timer reset from the
  // writing.
  auto tunnel =
      open(a, b, 1, [](TunnConfig& c) { c.handshake_method = HandshakeMethod::ClassicWireGuard; });
  auto t = tunnel->write();
  t->handshake().lock()->state = HandshakeExpired{};
  pair.clock.advance(std::chrono::seconds(3));
  std::array<uint8_t, kMembershipAnonSize> dst{};
  EXPECT_TRUE(write_anon(*t, dst).is<TunnResult::Done>());
  // Timers are in milliseconds, so the 3 s advance reads as 3000.
  EXPECT_EQ(t->timer(TimerName::TimeLastPacketSent), 3000u);
  EXPECT_EQ(t->timer(TimerName::TimeSessionEstablished), 3000u);
}

// A pending initiation's cookie reply is opened with the mac1 recorded in the
// cookie state; writing a membership message must not replace it.
TEST_F(MulticastMembership, WritersLeaveCookieStateAlone) {
  const std::array<uint8_t, 16> cookie = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const std::array<uint8_t, 16> pending_mac1 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  {
    auto t = a.tunnel->write();
    auto hs = t->handshake().lock();
    // An index and mac1 unlike anything the writers would produce make an overwrite visible below.
    hs->cookies = crypto::CookieState{0x1234, pending_mac1, cookie};
  }
  const Bytes anon = anon_from(a);
  const Bytes sig = signed_from(a);

  auto t = a.tunnel->write();
  const crypto::CookieState after = t->handshake().lock()->cookies;
  EXPECT_EQ(after.index, 0x1234u);
  EXPECT_EQ(after.last_mac1, pending_mac1);
  EXPECT_EQ(after.cookie, cookie);
  // The MACs themselves are as usual: mac1 for the receiver, mac2 keyed by the cookie.
  const auto mac1_key = b.tunnel->read()->rate_limiter()->mac1_key();
  // For 212 bytes, mac1 covers the first 180 and sits at offset 180, and mac2 covers the first
  // 196, mac1 included, and sits at 196. For 177 bytes the offsets are 145 and 161.
  for (const Bytes& m : {anon, sig}) {
    const size_t n = m.size();
    const auto mac1 = crypto::blake2s::mac(mac1_key, std::span(m).first(n - 32));
    const auto mac2 = crypto::blake2s::mac(cookie, std::span(m).first(n - 16));
    EXPECT_TRUE(std::equal(mac1.begin(), mac1.end(), m.begin() + static_cast<ptrdiff_t>(n - 32)));
    EXPECT_TRUE(std::equal(mac2.begin(), mac2.end(), m.begin() + static_cast<ptrdiff_t>(n - 16)));
  }
}

// Bundles what a reader is given, so that a tampering case can change one part of a valid whole.
struct Received {
  Bytes datagram;
  Key32 receiver_key;
  PeerCertFinder finder;
  std::shared_ptr<const HandshakeCert> own;
};

struct TamperCase {
  const char* name;
  std::function<void(Received&)> tamper;
  TunnelError expected;
  // Null means the log is not checked for that case.
  const char* log = nullptr;  // an Error line the reader must write
};

TEST_F(MulticastMembership, AnonReaderRejectsTampering) {
  Key32 not_a_point{};
  not_a_point.fill(0xff);
  // Edits made without resealing the body fail at the AEAD tag; resealed ones get past it and must
  // be caught by later checks. Plaintext byte 30 falls in the static key and byte 100 in the
  // signature. The sender index lies outside both the body and its hash, yet changing it gives
  // InvalidPacket, so a check after opening covers it.
  const TamperCase cases[] = {
      {"other K", [&](Received& r) { r.receiver_key = cert_key(a); }, TunnelError::InvalidAeadTag},
      {"flipped body bit", [](Received& r) { r.datagram[60] ^= 0x10; },
       TunnelError::InvalidAeadTag},
      {"flipped signature bit",
       [](Received& r) { reseal(r.datagram, r.receiver_key, [](Bytes& p) { p[100] ^= 1; }); },
       TunnelError::InvalidPacket},
      {"other static key",
       [](Received& r) { reseal(r.datagram, r.receiver_key, [](Bytes& p) { p[30] ^= 1; }); },
       TunnelError::InvalidPacket},
      {"other sender index", [](Received& r) { r.datagram[4] ^= 1; }, TunnelError::InvalidPacket},
      {"unknown cert hash",
       [](Received& r) { r.finder = finder_returning(PeerCertLookup::Outcome::NoPeer); },
       TunnelError::InvalidPacket, "Cannot get peer from hash"},
      {"peer without certificate key",
       [](Received& r) { r.finder = finder_returning(PeerCertLookup::Outcome::NoCert); },
       TunnelError::CertNotSet, "Err: Cert not set"},
      {"registered key is no point",
       [&](Received& r) {
         r.finder = finder_returning(PeerCertLookup::Outcome::Found, not_a_point);
       },
       TunnelError::InvalidPacket},
      {"signed by another certificate",
       [&](Received& r) {
         // A usable key this time, but not a's, so the message cannot verify against it.
         r.finder = finder_returning(PeerCertLookup::Outcome::Found, cert_key(b));
       },
       TunnelError::InvalidPacket},
      {"no own certificate", [](Received& r) { r.own.reset(); }, TunnelError::CertNotSet},
      {"type-129 frame", [&](Received& r) { r.datagram = signed_from(a); },
       TunnelError::InvalidPacket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a freshly written valid message.
    Received r{anon_from(a), cert_key(b), finder_knowing(a), b.certificate};
    c.tamper(r);
    // Captured only after tampering, since some cases write another message there; lines found
    // below come from parsing.
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    // A frame of the other type passes the frame parser, so the reader itself must turn it away.
    auto read = parse_multicast_membership_anon(r.finder, r.receiver_key, r.own, frame(r.datagram));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.expected);
    if (c.log != nullptr) {
      EXPECT_TRUE(sink->contains(c.log));
    }
  }
}

TEST_F(MulticastMembership, SignedMessageCarriesJoinAndLeave) {
  // Kept outside the loop so that the leave in the second round removes what the join in the first
  // round added.
  MembershipDatabase db;
  for (const bool join : {true, false}) {
    SCOPED_TRACE(join);
    const Bytes m = signed_from(a, join);
    ASSERT_EQ(m.size(), kMembershipSignedSize);
    EXPECT_EQ(common::load_u32_le(m.data()), 129u);
    auto read =
        handshake::parse_signed_multicast_membership(finder_knowing(a), cert_key(b), frame(m));
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(read->peer_cert_public_key, cert_key(a));
    EXPECT_EQ(read->cert_hash, handshakecert::cert_hash(a.certificate->public_key()));
    EXPECT_EQ(read->sender_idx, 1u << 8);
    EXPECT_EQ(read->multicast_addr, kGroup);
    EXPECT_EQ(read->listener_lan_addr, kListener);
    EXPECT_EQ(read->join, join);
    mcast_database_update(db, read->multicast_addr, read->peer_cert_public_key, read->join);
    EXPECT_EQ(db.find(kGroup) != nullptr, join);
  }
}

TEST_F(MulticastMembership, SignedJoinByteOtherThanZeroReadsAsJoin) {
  // Starts from a leave, so a reader that missed the changed byte would report false.
  Bytes m = signed_from(a, false);
  reseal(m, cert_key(b), [&](Bytes& p) {
    // The plaintext is 16 bytes of certificate hash, 4 of group, 4 of listener, the join byte at
    // 24 and the signature from 25 to 88.
    p[24] = 2;
    // The signature covers the sender's certificate key and the 9 bytes of group, listener and
    // join: 32 + 9 = 41. It is made after the join byte changes, otherwise the message would fail
    // verification.
    std::array<uint8_t, 41> signed_part{};
    std::copy_n(cert_key(a).begin(), 32, signed_part.begin());
    std::copy_n(p.begin() + 16, 9, signed_part.begin() + 32);
    auto signature = handshake::sign_ed25519(*a.certificate, signed_part);
    ASSERT_TRUE(signature.has_value());
    std::copy_n(signature->begin(), 64, p.begin() + 25);
  });
  auto read =
      handshake::parse_signed_multicast_membership(finder_knowing(a), cert_key(b), frame(m));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->join);
}

TEST_F(MulticastMembership, SignedReaderRejectsTampering) {
  Key32 not_a_point{};
  not_a_point.fill(0xff);
  const TamperCase cases[] = {
      {"other K", [&](Received& r) { r.receiver_key = cert_key(a); }, TunnelError::InvalidAeadTag},
      {"flipped signature bit",
       [](Received& r) { reseal(r.datagram, r.receiver_key, [](Bytes& p) { p[40] ^= 1; }); },
       TunnelError::InvalidPacket, "Invalid multicast membership SIG"},
      {"other group",
       [](Received& r) { reseal(r.datagram, r.receiver_key, [](Bytes& p) { p[19] ^= 1; }); },
       TunnelError::InvalidPacket, "Invalid multicast membership SIG"},
      {"unknown cert hash",
       [](Received& r) { r.finder = finder_returning(PeerCertLookup::Outcome::NoPeer); },
       TunnelError::InvalidPacket, "Cannot get peer from hash"},
      {"peer without certificate key",
       [](Received& r) { r.finder = finder_returning(PeerCertLookup::Outcome::NoCert); },
       TunnelError::CertNotSet, "Err: Cert not set"},
      {"registered key is no point",
       [&](Received& r) {
         r.finder = finder_returning(PeerCertLookup::Outcome::Found, not_a_point);
       },
       TunnelError::InvalidPacket, "Cannot extract public key from certificate key"},
      {"type-128 frame", [&](Received& r) { r.datagram = anon_from(a); },
       TunnelError::InvalidPacket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The own certificate is null because the signed reader does not take one.
    Received r{signed_from(a), cert_key(b), finder_knowing(a), nullptr};
    c.tamper(r);
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    auto read =
        handshake::parse_signed_multicast_membership(r.finder, r.receiver_key, frame(r.datagram));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.expected);
    if (c.log != nullptr) {
      EXPECT_TRUE(sink->contains(c.log));
    }
  }
}

// The default test ends carry random certificate halves that do not belong
// together: nothing is signed with such a certificate.
TEST(MulticastMembershipWriters, RefuseMismatchedCertificate) {
  // The pair is used directly, without the fixture, to keep its mismatched certificates.
  TunnelPair pair;
  std::array<uint8_t, kMembershipSignedSize> dst{};
  auto t = pair.a.tunnel->write();
  {
    // The inner scope releases the handshake before the second writer, which is handed only the
    // tunnel.
    auto hs = t->handshake().lock();
    auto written = format_multicast_membership_message(*t, *hs, kGroup, kListener, true, dst);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), TunnelError::WrongKey);
  }
  std::array<uint8_t, kMembershipAnonSize> anon{};
  auto r = handshake::format_multicast_membership(*t, HandshakeMethod::QuillfernPQ, anon);
  // The pair's tunnels have no peer key file: nothing to write at all.
  EXPECT_TRUE(r.is<TunnResult::Done>());
}

TEST(MulticastMembershipFrame, AcceptsOnlyExactTypeAndLength) {
  struct Case {
    uint32_t type;
    size_t size;
    bool ok;
  };
  // Lengths are bound to types: 212 bytes pass only as 128 and 177 only as 129. The neighbouring
  // lengths and the swapped pairs must fail, as must a datagram of 3 bytes, too short to hold a
  // type.
  const Case cases[] = {
      {128, 212, true},  {129, 177, true},  {128, 211, false}, {128, 213, false}, {128, 177, false},
      {129, 212, false}, {129, 176, false}, {1, 148, false},   {130, 212, false}, {128, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.size);
    Bytes d(c.size, 0xab);
    // The size guards keep the short row from being written past its end.
    if (c.size >= 4) common::store_u32_le(d.data(), c.type);
    if (c.size >= 8) common::store_u32_le(d.data() + 4, 0x01020304);
    auto m = parse_multicast_membership_message(d);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(m.error(), TunnelError::InvalidPacket);
      continue;
    }
    EXPECT_EQ(m->sender_idx, 0x01020304u);
    // The 72 bytes are the 40 before the body and the 32 of MACs after it, so 212 gives 140 and
    // 177 gives 105.
    EXPECT_EQ(m->encrypted_multicast_membership_message.size(), c.size - 72);
    // The address shows that the body is a view into the datagram and not a copy.
    EXPECT_EQ(m->encrypted_multicast_membership_message.data(), d.data() + 40);
  }
  // Empty input must come back as an error too.
  EXPECT_FALSE(parse_multicast_membership_message({}).has_value());
}

}  // namespace
}  // namespace glenwick::noise
