/*
 * Exercises the path of a datagram through RateLimiter::verify_packet: recognition by type and
 * length, the STUN check, reassembly of fragments, the MAC checks, and the cookie reply under
 * load. The outcome is either a ParsedPacket to process further or a TunnResult holding an error,
 * a datagram to send back or a STUN answer. State carries over between calls in the limiter's
 * count of handshake messages, its held-back log lines and its partial fragments, so the order of
 * calls within a test matters. Time moves only when a test advances the fake clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/fragment.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/rate_limiter.h"
#include "pq_glenwick/src/noise/stun_message.h"
#include "pq_glenwick/src/noise/stunlib.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::noise {
namespace {

using testing::single_datagram;
using testing::TunnelPair;

// The body is all zero, so a handshake message made here has the right shape but a wrong mac1.
std::vector<uint8_t> typed_message(uint32_t type, size_t length) {
  std::vector<uint8_t> m(length, 0);
  if (length >= 4) common::store_u32_le(m.data(), type);
  return m;
}

// Fragments must be built with the same key that verify_packet is given; the fragment test uses a
// different one to have them dropped.
const std::array<uint8_t, 32> kFragmentKey = [] {
  std::array<uint8_t, 32> k{};
  k.fill(0xff);
  return k;
}();

TEST(ParsedPacket, RecognisesExactlyTheTableOfTypesAndLengths) {
  using Kind = ParsedPacket::Kind;
  struct Case {
    uint32_t type;
    size_t length;
    std::optional<Kind> kind;
  };
  // Handshake and cookie messages need an exact length, while data has only a minimum: 31 bytes
  // fail, 32 and 1500 pass. One type can stand for two messages told apart by length, as type 1
  // does at 148 and 1456.
  const Case cases[] = {
      {1, 148, Kind::HandshakeInit},
      {1, 149, std::nullopt},
      {1, 1168, std::nullopt},  // a pq35 initiation with a Varlow key
      {1, 1456, Kind::HandshakeInitPq35},
      {1, 1472, std::nullopt},
      {141, 1472, Kind::HandshakeInitPost35},
      {141, 1456, std::nullopt},
      {2, 92, Kind::HandshakeResponse},
      {2, 1208, Kind::HandshakeResponsePq35},
      {2, 1336, std::nullopt},
      {142, 1336, Kind::HandshakeResponsePost35},
      {142, 1208, std::nullopt},
      {3, 64, Kind::CookieReply},
      {3, 65, std::nullopt},
      {4, 31, std::nullopt},
      {4, 32, Kind::Data},
      {4, 1500, Kind::Data},
      {5, 32, Kind::ProtocolData},
      {128, 212, Kind::MembershipAnonymous},
      {128, 211, std::nullopt},
      {129, 177, Kind::MembershipSigned},
      {130, 100, std::nullopt},
      {140, 1472, std::nullopt},
      {0x0104, 148, std::nullopt},  // the whole 32-bit type counts
  };
  for (const Case& c : cases) {
    const auto m = typed_message(c.type, c.length);
    const auto parsed = ParsedPacket::parse(m);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.type << "/" << c.length;
    if (parsed) {
      EXPECT_EQ(parsed->kind(), *c.kind) << c.type << "/" << c.length;
    }
  }
  // Three bytes cannot hold the 32-bit type, so parsing must refuse them before reading it.
  EXPECT_FALSE(ParsedPacket::parse(std::vector<uint8_t>{1, 0, 0}).has_value());
}

// Members are initialised in declaration order: clock, random and cert must stay above limiter,
// and random above stun, because their initialisers use them.
struct VerifyFixture {
  common::FakeClock clock;
  common::DeterministicRandom random{3};
  std::shared_ptr<const handshakecert::HandshakeCert> cert = [] {
    std::array<uint8_t, 32> k{};
    k.fill(9);
    return std::make_shared<const handshakecert::HandshakeCert>(k, k);
  }();
  std::shared_ptr<RateLimiter> limiter = RateLimiter::create(
      "wg-t", cert, handshakecert::PublicKey(), RateLimiter::kDeviceLimit, clock, random);
  // Output buffer for verify_packet. A packet rebuilt from fragments lies here and its parsed
  // fields point into it, so a later verify can overwrite an earlier result.
  std::vector<uint8_t> dst = std::vector<uint8_t>(65535);
  common::SocketAddress source{common::IpAddress::v4({198, 51, 100, 7}), 4000};
  StunRequestInfo stun{random};

  VerifiedPacket verify(std::span<const uint8_t> datagram,
                        std::optional<common::SocketAddress> from) {
    return limiter->verify_packet(from, datagram, dst, kFragmentKey, true, stun);
  }
  // Gives no value both for an accepted packet and for a result that is not an error, so comparing
  // it with an expected error fails in either case.
  static std::optional<TunnelError> error_of(const VerifiedPacket& v) {
    const auto* r = std::get_if<TunnResult>(&v);
    return r ? r->error() : std::nullopt;
  }
};

TEST(RateLimiter, UnrecognisedDatagramsAreInvalidAndOnlyOddSizesAreLogged) {
  VerifyFixture f;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);

  EXPECT_EQ(VerifyFixture::error_of(f.verify(typed_message(4, 3), f.source)),
            TunnelError::InvalidPacket);
  EXPECT_EQ(VerifyFixture::error_of(f.verify(typed_message(4, 31), f.source)),
            TunnelError::InvalidPacket);
  EXPECT_TRUE(sink->contains("Warning: Invalid combo of packet type 4 with size 31"));
  // Drops the type 4 line, which would otherwise match the "Invalid combo" search below.
  sink->clear();
  // Type 7 is refused at both sizes, but only the 600-byte datagram is worth a line; type 4 above
  // was logged at just 31 bytes.
  EXPECT_EQ(VerifyFixture::error_of(f.verify(typed_message(7, 100), f.source)),
            TunnelError::InvalidPacket);
  EXPECT_FALSE(sink->contains("Invalid combo"));
  EXPECT_EQ(VerifyFixture::error_of(f.verify(typed_message(7, 600), f.source)),
            TunnelError::InvalidPacket);
  EXPECT_TRUE(sink->contains("Warning: Invalid combo of packet type 7 with size 600"));

  // A 32-byte data packet passes without any MAC check.
  EXPECT_TRUE(std::holds_alternative<ParsedPacket>(f.verify(typed_message(4, 32), std::nullopt)));
}

// A datagram with the STUN magic cookie goes to the STUN reply check (with a
// source address only): an answer to our request gives the mapped address, an
// error reply a stored nonce.
TEST(RateLimiter, StunRepliesGoToTheStunCheck) {
  VerifyFixture f;
  const common::SocketAddress server(common::IpAddress::v4({203, 0, 113, 20}), 3478);
  const common::SocketAddress mapped(common::IpAddress::v4({198, 51, 100, 33}), 40123);
  std::vector<uint8_t> request;
  // Keeps the request instead of sending it, and reports every byte as sent. The test needs the
  // bytes to learn the transaction id.
  const StunSendFn send = [&](std::span<const uint8_t> d, const common::SocketAddress&) {
    request.assign(d.begin(), d.end());
    return d.size();
  };
  // Must come before any reply: f.stun is the state that verify later matches replies against.
  ASSERT_TRUE(stunlib::build_and_send_stun_request(server, send, {}, f.stun, "user", "pass"));
  const auto id = parse_stun_message(request)->transaction_id;

  StunMessageWriter error(stun_method::kBinding, StunClass::ErrorResponse, id);
  error.add_error_code({401, "Unauthorized"});
  error.add_text(stun_attr::kNonce, "n1");
  const auto stale = *error.finish();
  // Without a source the reply is refused, and the refusal must leave the pending request alone,
  // since the same bytes are accepted from the server on the next line.
  EXPECT_EQ(VerifyFixture::error_of(f.verify(stale, std::nullopt)), TunnelError::InvalidPacket);
  EXPECT_EQ(VerifyFixture::error_of(f.verify(stale, server)), TunnelError::StaleNonce);
  EXPECT_EQ(f.stun.nonce_for(server), (std::vector<uint8_t>{'n', '1'}));

  // Uses the same id as the error reply, so this also shows that a stale nonce does not end the
  // transaction.
  StunMessageWriter success(stun_method::kBinding, StunClass::SuccessResponse, id);
  success.add_xor_address(stun_attr::kXorMappedAddress, mapped);
  // Added last because the integrity value covers the attributes before it. The key takes the
  // realm held in f.stun, which has to be the one the checker uses.
  success.add_message_integrity(stun_long_term_key("user", f.stun.realm(), "pass").span());
  const auto answer = *success.finish();
  const auto verified = f.verify(answer, server);
  // Points into verified, which must outlive it.
  const auto* stun = std::get<TunnResult>(verified).get_if<TunnResult::StunPacket>();
  ASSERT_NE(stun, nullptr);
  EXPECT_EQ(stun->server, server.ip());
  EXPECT_EQ(stun->mapped_address, mapped);
}

TEST(RateLimiter, WrongMac1IsRefusedAndAFloodOfThemLogsLittle) {
  VerifyFixture f;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink, common::log::Level::Debug);
  const auto init = typed_message(1, 148);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(VerifyFixture::error_of(f.verify(init, f.source)), TunnelError::InvalidMac);
  }
  EXPECT_EQ(f.limiter->count(), 0u);  // only messages with a good mac1 count
  EXPECT_TRUE(sink->contains("Mac error from 198.51.100.7:4000"));
  // Bounds all captured lines together, not just the Mac error one: 1000 refusals may leave at
  // most two bursts.
  EXPECT_LE(sink->lines().size(), 2 * common::log::Throttle::kDefaultBurst);
}

// What a flood of handshake messages with a mismatched MAC writes: under
// load, every initiation without our current cookie (a valid mac1, so it
// counts and gets a cookie reply), and every one with a wrong mac1. The
// mismatch line comes once at once, then at most once per
// kMismatchLineEvery, after the count of the lines held back; each message
// still gets its answer.
TEST(RateLimiter, AFloodOfMismatchesWritesItsLineOnceAWindow) {
  constexpr int kFlood = 1000;
  const std::string line = "Block lengths equal but content differs";
  struct Case {
    const char* name;
    bool valid_mac1;  // else a zeroed initiation
  };
  for (const Case c : {Case{"under load, without our cookie", true}, Case{"wrong mac1", false}}) {
    SCOPED_TRACE(c.name);
    // A new pair for each case gives a fresh limiter and clock, so neither the load nor the
    // held-back lines of the first case reach the second.
    TunnelPair pair;
    std::vector<uint8_t> buf(65535);
    std::vector<uint8_t> out(65535);
    const auto init =
        c.valid_mac1 ? single_datagram(handshake::format_handshake_initiation(
                           *pair.a.tunnel->write(), HandshakeMethod::ClassicWireGuard,
                           CpaKem::Kyber768, buf, true))
                     : typed_message(1, 148);
    RateLimiter& limiter = *pair.b.device_limiter;
    // Answers a's message as the device would: a cookie reply or a refusal.
    const auto verify = [&] {
      const auto v = limiter.verify_packet(pair.a.address, init, out, kFragmentKey, true,
                                           *pair.b.stun);
      const auto* r = std::get_if<TunnResult>(&v);
      ASSERT_NE(r, nullptr);
      if (c.valid_mac1) {
        EXPECT_EQ(single_datagram(*r).size(), 64u);
      } else {
        EXPECT_EQ(r->error(), TunnelError::InvalidMac);
      }
    };
    // Uses up the limit with messages that pass, so each later one meets the loaded limiter.
    // Sending the same initiation again is fine, as verify_packet does not refuse repeats. This
    // runs before the sink is installed, so its lines are not captured.
    if (c.valid_mac1) {
      for (uint64_t i = 0; i < RateLimiter::kDeviceLimit; ++i) {
        ASSERT_TRUE(std::holds_alternative<ParsedPacket>(limiter.verify_packet(
            pair.a.address, init, out, kFragmentKey, true, *pair.b.stun)));
      }
    }
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    for (int i = 0; i < kFlood; ++i) verify();
    EXPECT_EQ(sink->messages_at(common::log::Level::Error).front(), line);
    EXPECT_EQ(sink->count(line), 1u);
    // One second short of the window: the message is still answered but its line is held. The load
    // stays on as well, because nothing here calls reset_count.
    pair.clock.advance(RateLimiter::kMismatchLineEvery - common::Seconds(1));
    verify();
    EXPECT_EQ(sink->count(line), 1u);
    pair.clock.advance(common::Seconds(1));
    verify();
    // The count comes to exactly kFlood: the flood logs its first line and holds 999, and the call
    // just before the window's end adds one more.
    const std::string held = fmt::format("{} more \"{}\" lines were not logged", kFlood, line);
    std::vector<std::string> lines;
    for (const std::string& m : sink->messages_at(common::log::Level::Error)) {
      // A substring search, because the summary line quotes the held line and has to be collected
      // too.
      if (m.find(line) != std::string::npos) lines.push_back(m);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{line, held, line}));
  }
}

TEST(RateLimiter, ResetCountNeedsOneWholeSecond) {
  TunnelPair pair;
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto init = single_datagram(handshake::format_handshake_initiation(
      *pair.a.tunnel->write(), HandshakeMethod::ClassicWireGuard, CpaKem::Kyber768, buf, true));
  RateLimiter& limiter = *pair.b.device_limiter;
  for (int i = 0; i < 5; ++i) {
    (void)limiter.verify_packet(pair.a.address, init, out, kFragmentKey, true, *pair.b.stun);
  }
  EXPECT_EQ(limiter.count(), 5u);
  // The refused reset at 900 ms must not restart the period. If it did, only 100 ms would have
  // passed at the next call and the count would stay at 5.
  pair.clock.advance(common::Millis(900));
  limiter.reset_count();
  EXPECT_EQ(limiter.count(), 5u);
  pair.clock.advance(common::Millis(100));
  limiter.reset_count();
  EXPECT_EQ(limiter.count(), 0u);
  // The last reset is now: another 0.9 s is again not enough.
  (void)limiter.verify_packet(pair.a.address, init, out, kFragmentKey, true, *pair.b.stun);
  // Shows that the successful reset moved the start of the period: measured from the old start,
  // 1900 ms would have passed and the count would be cleared.
  pair.clock.advance(common::Millis(900));
  limiter.reset_count();
  EXPECT_EQ(limiter.count(), 1u);
}

// Under load (the 101st handshake message of a reset period) a message
// without a valid mac2 gets a cookie reply instead of the handshake; the
// initiator stores the cookie, and its retry with mac2 goes through.
TEST(RateLimiter, UnderLoadCookieReplyThenRetryWithMac2Passes) {
  TunnelPair pair;
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  const auto init = single_datagram(handshake::format_handshake_initiation(
      *a, HandshakeMethod::ClassicWireGuard, CpaKem::Kyber768, buf, true));
  const uint32_t sender = common::load_u32_le(init.data() + 4);
  RateLimiter& limiter = *pair.b.device_limiter;
  // Fills the limit exactly; every message from here on needs a valid mac2, since reset_count is
  // never called in this test.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(std::holds_alternative<ParsedPacket>(
        limiter.verify_packet(pair.a.address, init, out, kFragmentKey, true, *pair.b.stun)));
  }

  // The reply is addressed to the initiator by the sender index taken from bytes 4 to 7 of its
  // message. Its 24-byte nonce starts at byte 8, and the last 8 of those bytes are zero.
  const auto first = single_datagram(pair.deliver(*b, init, out));
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(common::load_u32_le(first.data()), 3u);
  EXPECT_EQ(common::load_u32_le(first.data() + 4), sender);
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 24, first.begin() + 32),
            std::vector<uint8_t>(8, 0));
  const auto second = single_datagram(pair.deliver(*b, init, out));
  // Two replies to the same message must differ in their nonce, because both are sealed under the
  // same key.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 8, first.begin() + 32),
            std::vector<uint8_t>(second.begin() + 8, second.begin() + 32));
  // The responder has done no handshake work yet: a cookie reply leaves its state as it was.
  EXPECT_TRUE(std::holds_alternative<HandshakeNone>(b->handshake().lock()->state));

  // Without a source address there is no cookie to give.
  EXPECT_EQ(std::get<TunnResult>(limiter.verify_packet(std::nullopt, init, out, kFragmentKey,
                                                       true, *pair.b.stun))
                .error(),
            TunnelError::UnderLoad);

  // Has to happen before a makes another initiation, because the cookie is sealed against the mac1
  // of the message it answers. Done means that a stores it and sends nothing at once.
  EXPECT_TRUE(pair.deliver(*a, first, buf).is<TunnResult::Done>());
  EXPECT_TRUE(a->handshake().lock()->cookies.cookie.has_value());
  const auto retry = single_datagram(handshake::format_handshake_initiation(
      *a, HandshakeMethod::ClassicWireGuard, CpaKem::Kyber768, buf, true));
  // mac2 is the last 16 bytes and stays zero until a cookie is known.
  EXPECT_NE(std::vector<uint8_t>(retry.end() - 16, retry.end()), std::vector<uint8_t>(16, 0));
  // The limiter is still over its limit, so it is mac2 alone that lets this through: 92 bytes is a
  // handshake response, not a 64-byte cookie reply.
  const auto response = single_datagram(pair.deliver(*b, retry, out));
  EXPECT_EQ(response.size(), 92u);
  // The same retry from another address holds the wrong cookie.
  pair.clock.advance(common::Millis(1));
  const auto again = single_datagram(handshake::format_handshake_initiation(
      *a, HandshakeMethod::ClassicWireGuard, CpaKem::Kyber768, buf, true));
  const common::SocketAddress elsewhere(common::IpAddress::v4({203, 0, 113, 5}), 51820);
  // A cookie is bound to the source address, so here mac2 does not match and the sender gets a
  // cookie reply of its own.
  const auto other = limiter.verify_packet(elsewhere, again, out, kFragmentKey, true, *pair.b.stun);
  EXPECT_EQ(single_datagram(std::get<TunnResult>(other)).size(), 64u);
}

// Walks the checks in the order they are made: a pending initiation, then the receiver index, then
// the seal over mac1. Each step repairs the previous failure to reach the next, and none of the
// failures may store a cookie.
TEST(CookieReply, IsRefusedWithoutAPendingMessageOrForAnotherIndex) {
  TunnelPair pair;
  std::vector<uint8_t> buf(65535);
  auto a = pair.a.tunnel->write();
  std::array<uint8_t, 16> cookie{};
  std::array<uint8_t, 16> mac1{};
  auto reply = typed_message(3, 64);
  (void)pair.b.device_limiter->format_cookie_reply(5, cookie, mac1, reply);
  EXPECT_EQ(pair.deliver(*a, reply, buf).error(), TunnelError::UnexpectedPacket);
  const auto init = single_datagram(handshake::format_handshake_initiation(
      *a, HandshakeMethod::ClassicWireGuard, CpaKem::Kyber768, buf, true));
  EXPECT_EQ(pair.deliver(*a, reply, buf).error(), TunnelError::WrongIndex);
  (void)pair.b.device_limiter->format_cookie_reply(common::load_u32_le(init.data() + 4), cookie,
                                                   mac1, reply);
  EXPECT_EQ(pair.deliver(*a, reply, buf).error(), TunnelError::InvalidAeadTag);  // wrong mac1
  EXPECT_FALSE(a->handshake().lock()->cookies.cookie.has_value());
}

// Fragments are reassembled under the limiter and the rebuilt packet is
// verified like any datagram.
TEST(RateLimiter, FragmentsAreReassembledThenVerified) {
  VerifyFixture f;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  std::vector<uint8_t> init = typed_message(1, 1456);  // a pq35 initiation, mac1 made below
  // mac1 covers everything before itself: 1456 bytes less 16 for mac1 and 16 for mac2 leaves 1424.
  // mac2 can stay zero because the limiter is not under load.
  const auto mac1 = crypto::blake2s::mac(f.limiter->mac1_key(), std::span(init).first(1424));
  std::copy(mac1.begin(), mac1.end(), init.begin() + 1424);
  const auto layout = plan_fragments(init, 700);
  ASSERT_TRUE(layout.has_value());
  const auto fragments = build_fragments(init, *layout, 5, kFragmentKey);
  ASSERT_EQ(fragments.size(), 3u);

  // A fragment is dropped when the flag is false, and below also when the source is unknown.
  EXPECT_EQ(VerifyFixture::error_of(f.limiter->verify_packet(f.source, fragments[0], f.dst,
                                                              kFragmentKey, false, f.stun)),
            TunnelError::DroppedFragment);
  EXPECT_EQ(VerifyFixture::error_of(f.verify(fragments[0], std::nullopt)),
            TunnelError::DroppedFragment);
  // Made for another key: dropped, and a flood of them is throttled.
  std::array<uint8_t, 32> other{};
  // Three fragments sent 20 times each make 60 refusals, while the log gets just one burst of
  // lines. They must not disturb the good set that follows.
  for (const auto& bad : build_fragments(init, *layout, 6, other)) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(VerifyFixture::error_of(f.verify(bad, f.source)), TunnelError::DroppedFragment);
    }
  }
  EXPECT_EQ(sink->count("Packet validation error (incorrect checksum?)"),
            common::log::Throttle::kDefaultBurst);

  // DroppedFragment is also the answer to a good fragment that is stored while others are still
  // awaited, so this error alone does not mean refusal. The order 2, 0, 1 shows that fragments may
  // arrive in any order.
  EXPECT_EQ(VerifyFixture::error_of(f.verify(fragments[2], f.source)),
            TunnelError::DroppedFragment);  // incomplete
  EXPECT_EQ(VerifyFixture::error_of(f.verify(fragments[0], f.source)),
            TunnelError::DroppedFragment);
  const auto rebuilt = f.verify(fragments[1], f.source);
  const auto* parsed = std::get_if<ParsedPacket>(&rebuilt);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->kind(), ParsedPacket::Kind::HandshakeInitPq35);
  // The parsed key is a view into dst, just after the 4-byte type and 4-byte sender index. It is
  // valid only as long as dst is neither freed nor reused.
  EXPECT_EQ(parsed->get_if<HandshakeInitPq35>()->ephemeral.data(), f.dst.data() + 8);  // in dst
}

}  // namespace
}  // namespace glenwick::noise
