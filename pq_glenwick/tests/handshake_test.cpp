/*
 * Runs the classic handshake between the two tunnels of a TunnelPair and checks what each side
 * keeps, refuses or sends. One tunnel writes a 148-byte initiation, the other answers with a
 * 92-byte response, and the first closes with a 32-byte datagram; tests step in between to replay,
 * alter or reorder these messages. Time comes from the pair's fake clock, so timestamps differ
 * only when a test advances it. Other tests cover the initial hash constants, local index
 * numbering, debug text, the certificate-derived preshared value and the parsing of the method and
 * KEM settings.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::noise {
namespace {

using testing::single_datagram;
using testing::TunnelPair;

// Forced by default, so that a test can write a second initiation while the first is still
// pending.
TunnResult initiate(Tunn& t, std::span<uint8_t> dst, bool force = true) {
  return handshake::format_handshake_initiation(t, HandshakeMethod::ClassicWireGuard,
                                                CpaKem::Kyber768, dst, force);
}

// A failed open is recorded but does not end the calling test, which receives a null pointer.
std::shared_ptr<common::RwLock<Tunn>> open_tunnel(TunnConfig config, TunnelPair& pair) {
  auto t = Tunn::open(std::move(config), pair.clock, pair.random);
  EXPECT_TRUE(t.has_value());
  return t ? *t : nullptr;
}

TEST(NoiseConstants, InitialChainKeyAndHashFollowTheProtocolStrings) {
  // The constants are checked twice: against a fresh computation, where the second hash takes the
  // first as its leading input, and against fixed hex text, which would also expose a change in
  // the hash function itself.
  const auto c0 = crypto::blake2s::hash(common::as_bytes("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"));
  const auto h0 =
      crypto::blake2s::hash({c0, common::as_bytes("WireGuard v1 zx2c4 Jason@zx2c4.com")});
  EXPECT_EQ(c0, kInitialChainKey);
  EXPECT_EQ(h0, kInitialHash);
  EXPECT_EQ(common::hex_encode(kInitialChainKey),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(common::hex_encode(kInitialHash),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Handshake, LocalIndexKeepsTunnelBitsAndWrapsTheLowByte) {
  common::FakeClock clock;
  struct Case {
    uint32_t next_index;
    uint32_t expected;
  };
  const Case cases[] = {
      {0xabcdef00, 0xabcdef01}, {0xabcdef01, 0xabcdef02},
      {0xabcdeffe, 0xabcdefff}, {0xabcdefff, 0xabcdef00},  // wraps inside the tunnel's range
      {0xffffffff, 0xffffff00},
  };
  for (const auto& c : cases) {
    // The counter is set directly, so each row tests one step. Only the low byte moves; the upper
    // 24 bits name the tunnel, and a carry into them would hand out an index from another tunnel's
    // range.
    Handshake hs(NoiseParams{}, 0, clock);
    hs.next_index = c.next_index;
    EXPECT_EQ(hs.next_local_index(), c.expected) << std::hex << c.next_index;
    EXPECT_EQ(hs.next_index, c.expected);
  }
  Handshake hs(NoiseParams{}, 0xabcdef, clock);
  EXPECT_EQ(hs.next_index, 0xabcdef00u);
  std::array<int, 8> slots{};
  // Counts the low three bits of each index. One full round of 256 steps meets each of the 8
  // values 256 / 8 = 32 times.
  for (int i = 0; i < 256; ++i) ++slots[hs.next_local_index() & 7];
  EXPECT_EQ(hs.next_index, 0xabcdef00u);  // 256 steps come back round
  for (int n : slots) EXPECT_EQ(n, 32);
}

TEST(Handshake, InitiationNeedsA148ByteDestination) {
  TunnelPair pair;
  auto a = pair.a.tunnel->write();
  std::vector<uint8_t> small(147);
  EXPECT_EQ(initiate(*a, small).error(), TunnelError::DestinationBufferTooSmall);
  // Tunnel index 1 starts the counter at 256. The size check has to come before an index is drawn,
  // or this would read 257.
  EXPECT_EQ(a->handshake().lock()->next_index, 1u << 8);  // no index used up
  std::vector<uint8_t> exact(148);
  EXPECT_EQ(single_datagram(initiate(*a, exact)).size(), 148u);
}

TEST(Handshake, ReplayedInitiationIsRefusedAndANewerFractionAccepted) {
  TunnelPair pair;
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto first = single_datagram(initiate(*a, buf));
  ASSERT_EQ(single_datagram(pair.deliver(*b, first, out)).size(), 92u);
  // The responder remembers the timestamp of the initiation it accepted and wants a strictly later
  // one, so the same bytes fail the second time even though nothing in them is damaged.
  EXPECT_EQ(pair.deliver(*b, first, out).error(), TunnelError::WrongTai64nTimestamp);

  pair.clock.advance(common::Nanos(1));  // same second, fraction one larger
  const auto second = single_datagram(initiate(*a, buf));
  EXPECT_EQ(single_datagram(pair.deliver(*b, second, out)).size(), 92u);
}

TEST(Handshake, AllZeroX25519ResultFailsInsteadOfSucceeding) {
  TunnelPair pair;
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  {
    // An initiation whose ephemeral key is a point of small order.
    auto a = pair.a.tunnel->write();
    auto init = single_datagram(initiate(*a, buf));
    // Bytes 8 to 39 are the ephemeral key, after the 4-byte type field and the 4-byte sender
    // index. The changed message goes straight to parsing and accepting instead of through
    // pair.deliver.
    std::fill(init.begin() + 8, init.begin() + 40, 0);
    auto parsed = parse_handshake_init(init);
    ASSERT_TRUE(parsed.has_value());
    auto b = pair.b.tunnel->write();
    EXPECT_EQ(accept_handshake_initiation(*b, *parsed, out).error(), TunnelError::WrongKey);
  }
  // A peer whose static key is of small order: no initiation is written.
  TunnConfig config = pair.config(pair.a, pair.b, 3);
  // Opening such a tunnel still succeeds; the error appears only when an initiation is to be
  // written.
  config.peer_static_public = handshakecert::PublicKey();
  auto t = open_tunnel(std::move(config), pair);
  ASSERT_TRUE(t);
  auto guard = t->write();
  EXPECT_EQ(initiate(*guard, buf).error(), TunnelError::WrongKey);
}

TEST(Handshake, PresharedKeysMustMatch) {
  TunnelPair pair;
  const auto psk = [](uint8_t fill) {
    std::array<uint8_t, 32> k{};
    k.fill(fill);
    return common::SecretArray<32>(k);
  };
  struct Case {
    uint8_t a_psk;  // 0: none
    uint8_t b_psk;
    bool completes;
  };
  // The last case leaves b's preshared_key unset, which must not pass as a match for a's explicit
  // key.
  for (const Case c : {Case{7, 7, true}, Case{7, 8, false}, Case{7, 0, false}}) {
    TunnConfig ca = pair.config(pair.a, pair.b, 10);
    TunnConfig cb = pair.config(pair.b, pair.a, 11);
    if (c.a_psk) ca.preshared_key = psk(c.a_psk);
    if (c.b_psk) cb.preshared_key = psk(c.b_psk);
    auto ta = open_tunnel(std::move(ca), pair);
    auto tb = open_tunnel(std::move(cb), pair);
    auto a = ta->write();
    auto b = tb->write();
    std::vector<uint8_t> buf(65535);
    std::vector<uint8_t> out(65535);
    // A response is expected in all three cases. The preshared key is mixed in only at the second
    // message, so the responder cannot notice a mismatch, and it is the initiator that finds out.
    const auto response =
        single_datagram(pair.deliver(*b, single_datagram(initiate(*a, buf)), out));
    const TunnResult done = pair.deliver(*a, response, buf);
    if (c.completes) {
      EXPECT_EQ(single_datagram(done).size(), 32u);
    } else {
      EXPECT_EQ(done.error(), TunnelError::InvalidAeadTag);
      // The failed response must not use up the pending initiation.
      EXPECT_TRUE(std::holds_alternative<HandshakeInitSentState>(a->handshake().lock()->state));
    }
  }
}

TEST(Handshake, ResponseCompletesTheDisplacedInitiationAndOnlyOnce) {
  TunnelPair pair;
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto older = single_datagram(initiate(*a, buf));
  pair.clock.advance(common::Millis(1));
  const auto newer = single_datagram(initiate(*a, buf));  // forced: older moves to previous
  const uint32_t newer_index = common::load_u32_le(newer.data() + 4);

  const auto response = single_datagram(pair.deliver(*b, older, out));
  // The response names the index of the older initiation, so it has to be looked up in previous as
  // well as in state. With a fresh tunnel the two indexes are 257 and 258.
  EXPECT_EQ(single_datagram(pair.deliver(*a, response, buf)).size(), 32u);
  {
    // The lock is confined to this block, so it is released before the next deliver works on the
    // same handshake.
    auto hs = a->handshake().lock();
    const auto* pending = std::get_if<HandshakeInitSentState>(&hs->state);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->local_index, newer_index);
    EXPECT_TRUE(std::holds_alternative<HandshakeNone>(hs->previous));
  }
  // Completing the exchange cleared previous, and the newer initiation has another index, so the
  // repeated response finds nothing to belong to.
  EXPECT_EQ(pair.deliver(*a, response, buf).error(), TunnelError::UnexpectedPacket);
}

TEST(Handshake, ClassicResponseToAPostQuantumInitiationIsRefused) {
  TunnelPair pair;
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto response =
      single_datagram(pair.deliver(*b, single_datagram(initiate(*a, buf)), out));
  {
    // The pending initiation now holds a KEM secret, as a post-quantum one would.
    auto hs = a->handshake().lock();
    auto& sent = std::get<HandshakeInitSentState>(hs->state);
    // Swapping the stored secret imitates a post-quantum initiation without running one; 2400
    // bytes is the length of a Kyber768 secret key. The index still matches, so the refusal must
    // come from the kind of secret held.
    sent.ephemeral_private = EphemeralKyber768{common::SecretBytes(2400)};
  }
  EXPECT_EQ(pair.deliver(*a, response, buf).error(), TunnelError::UnexpectedPacket);
  EXPECT_TRUE(std::holds_alternative<HandshakeInitSentState>(a->handshake().lock()->state));
  // No session may be left behind by the refused response.
  EXPECT_EQ(*a->session(0)->read(), nullptr);
}

TEST(Handshake, DebugTextNeverShowsKeyMaterial) {
  TunnelPair pair;
  auto a = pair.a.tunnel->write();
  std::vector<uint8_t> buf(65535);
  (void)initiate(*a, buf);
  auto hs = a->handshake().lock();
  const auto& sent = std::get<HandshakeInitSentState>(hs->state);
  const std::string text = debug_string(hs->state);
  // The index and the send time are printed, while each secret field becomes a fixed placeholder.
  // Index 257 is the first one drawn by tunnel 1: (1 << 8) + 1.
  EXPECT_EQ(text,
            fmt::format("InitSent(HandshakeInitSentState {{ local_index: 257, hash: (Secret key), "
                        "chaining_key: (Secret key), ephemeral_private: (Secret key), "
                        "time_sent: {}ns }})",
                        sent.time_sent.count()));
  EXPECT_EQ(debug_string(hs->previous), "None");
  EXPECT_EQ(debug_string(HandshakeState{HandshakeExpired{}}), "Expired");

  HandshakeState received = HandshakeInitReceivedState{
      common::SecretArray<32>(), common::SecretArray<32>(), handshakecert::PublicKey(), 9};
  const std::string pretty = debug_string(received, true);
  EXPECT_EQ(pretty,
            "InitReceived {\n"
            "    hash: (Secret key),\n"
            "    chaining_key: (Secret key),\n"
            "    peer_ephemeral_public: X25519(\n"
            "        PublicKey([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0, 0]),\n"
            "    ),\n"
            "    peer_index: 9,\n"
            "}");
}

TEST(Handshake, CertificateDerivedPresharedValue) {
  TunnelPair pair;
  std::array<uint8_t, 32> zeros{};
  std::array<uint8_t, 32> x{};
  x.fill(0x5a);
  // Equal inputs cancel under XOR, which leaves 32 zero bytes to hash. XOR also gives the same
  // result with its operands swapped, so it does not matter which end's key comes first.
  EXPECT_EQ(common::hex_encode(handshake::cert_xor_hash(x, x).span()),
            common::hex_encode(crypto::blake2s::hash(zeros)));

  // Both ends derive the same value from the two certificate keys.
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  auto psk_a = handshake::derive_cert_psk(*a->handshake().lock());
  auto psk_b = handshake::derive_cert_psk(*b->handshake().lock());
  ASSERT_TRUE(psk_a && psk_b);
  EXPECT_TRUE(*psk_a == *psk_b);

  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  common::FakeClock clock;
  NoiseParams no_cert;
  EXPECT_EQ(handshake::derive_cert_psk(Handshake(std::move(no_cert), 0, clock)).error(),
            TunnelError::CertNotSet);
  EXPECT_TRUE(sink->contains("Certificate not set in params"));

  NoiseParams explicit_psk;
  std::array<uint8_t, 32> k{};
  k.fill(3);
  explicit_psk.preshared_key.emplace(k);
  // These parameters have no certificate either, yet the call succeeds: an explicit key is
  // returned unchanged.
  auto got = handshake::derive_cert_psk(Handshake(std::move(explicit_psk), 0, clock));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(common::hex_encode(got->span()), common::hex_encode(k));
}

TEST(HandshakeSelection, ParsesExactTextsAndFallsBackWithAWarning) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  EXPECT_EQ(parse_handshake_method("QuillfernPQ"), HandshakeMethod::QuillfernPQ);
  EXPECT_EQ(parse_handshake_method("ClassicWireGuard"), HandshakeMethod::ClassicWireGuard);
  EXPECT_EQ(parse_handshake_cpa_kem("Kyber768"), CpaKem::Kyber768);
  EXPECT_EQ(parse_handshake_cpa_kem("Varlow"), CpaKem::Varlow);
  EXPECT_FALSE(sink->contains("falling back"));
  // Matching is case-sensitive. The lower-case KEM name yields the same value as the exact one,
  // but only through the fallback, so the warning counts below are what tell the two apart.
  EXPECT_EQ(parse_handshake_method("classicwireguard"), HandshakeMethod::QuillfernPQ);
  EXPECT_EQ(parse_handshake_cpa_kem("kyber768"), CpaKem::Kyber768);
  EXPECT_EQ(parse_handshake_cpa_kem(""), CpaKem::Kyber768);
  EXPECT_EQ(sink->count("Unknown handshake method specified, falling back to default."), 1u);
  EXPECT_EQ(sink->count("Unknown handshake CPA-KEM specified, falling back to default."), 2u);
  EXPECT_EQ(fmt::format("{} {}", HandshakeMethod::ClassicWireGuard, CpaKem::Varlow),
            "ClassicWireGuard Varlow");
}

TEST(Handshake, PostQuantumMethodWithoutPeerKeyFileUsesTheClassicExchange) {
  TunnelPair pair;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink, common::log::Level::Debug);
  TunnConfig ca = pair.config(pair.a, pair.b, 20);
  TunnConfig cb = pair.config(pair.b, pair.a, 21);
  ca.handshake_method = cb.handshake_method = HandshakeMethod::QuillfernPQ;
  auto ta = open_tunnel(std::move(ca), pair);
  auto tb = open_tunnel(std::move(cb), pair);
  auto a = ta->write();
  auto b = tb->write();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  // The method asked for is post-quantum, but the sizes 148, 92 and 32 are those of the classic
  // exchange. Nothing is pending yet, so no force is needed.
  const auto init = single_datagram(handshake::format_handshake_initiation(
      *a, HandshakeMethod::QuillfernPQ, CpaKem::Kyber768, buf, false));
  EXPECT_EQ(init.size(), 148u);
  EXPECT_TRUE(sink->contains("wg-a formatting (nonpq) handshake_initiation"));
  const auto response = single_datagram(pair.deliver(*b, init, out));
  EXPECT_EQ(response.size(), 92u);
  EXPECT_EQ(single_datagram(pair.deliver(*a, response, buf)).size(), 32u);
}

TEST(Handshake, TunnelWithoutCertificateIsNotBuilt) {
  TunnelPair pair;
  TunnConfig config = pair.config(pair.a, pair.b, 5);
  config.certificate = nullptr;
  // Opened directly, because open_tunnel would record the expected failure as a test failure.
  auto t = Tunn::open(std::move(config), pair.clock, pair.random);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "Cert not set");
}

}  // namespace
}  // namespace glenwick::noise
