/*
 * Checks the STUN parser, verifiers, decoders and writer against each other and against the RFC
 * 5769 sample messages. Raw bytes go through parse_stun_message, which judges structure alone;
 * integrity and fingerprint are separate calls on the parsed message, so a message can parse and
 * still fail them. Address and error-code decoders then work on single attribute values found by
 * type. The writer is tested in the other direction, by comparing its output with a sample byte
 * for byte or by parsing it back. The samples are shared constants, so tests that damage one work
 * on a copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "pq_glenwick/src/noise/stun_message.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::noise {
namespace {

using Bytes = std::vector<uint8_t>;

using test_values::unhex;

// RFC 5769 section 2.1: sample request (short-term credentials).
const Bytes kSampleRequest = unhex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf");
// Used directly as the HMAC key for the request and both responses, unlike the long-term password,
// which first goes through stun_long_term_key with user and realm.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 section 2.2: sample IPv4 response.
const Bytes kSampleIpv4Response = unhex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");

// RFC 5769 section 2.3: sample IPv6 response.
const Bytes kSampleIpv6Response = unhex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c");

// RFC 5769 section 2.4: sample request with long-term authentication.
const Bytes kSampleLongTermRequest = unhex(
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");
// The username is six katakana characters; the password after SASLprep.
const std::string kLongTermUser = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
const std::string kLongTermPassword = "TheMatrIX";
const std::string kLongTermRealm = "example.org";
const std::string kLongTermNonce = "f//499k954d6OL34oL9FSTvy64sA";

// The span does not own its bytes. In bytes_of("wrong") the temporary string lives until the full
// expression ends, which covers the verify call; a span stored from such a call would dangle.
std::span<const uint8_t> bytes_of(const std::string& s) { return common::as_bytes(s); }

TEST(StunMessage, Rfc5769SampleRequest) {
  auto m = parse_stun_message(kSampleRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, stun_method::kBinding);
  EXPECT_EQ(m->cls, StunClass::Request);
  // MESSAGE-INTEGRITY and FINGERPRINT count as attributes too, and types the test never looks up
  // are kept.
  ASSERT_EQ(m->attributes.size(), 6u);
  const auto* user = m->find(stun_attr::kUsername);
  ASSERT_NE(user, nullptr);
  // The value is 9 bytes, padded on the wire to 12 with spaces (0x20). The padding must not show
  // up in the value, yet the HMAC covers it as received.
  EXPECT_EQ(std::string(user->value.begin(), user->value.end()), "evtj:h6vY");
  EXPECT_TRUE(stun_verify_integrity(*m, bytes_of(kShortTermPassword)));
  EXPECT_TRUE(stun_verify_fingerprint(*m));
  EXPECT_EQ(stun_verify_integrity(*m, bytes_of("wrong")).error(), StunError::kIntegrityMismatch);
}

TEST(StunMessage, Rfc5769SampleResponses) {
  struct Case {
    const Bytes* wire;
    const char* mapped;
  };
  for (const auto& c : {Case{&kSampleIpv4Response, "192.0.2.1:32853"},
                        Case{&kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = parse_stun_message(*c.wire);
    ASSERT_TRUE(m) << c.mapped;
    EXPECT_EQ(m->cls, StunClass::SuccessResponse);
    EXPECT_EQ(m->method, stun_method::kBinding);
    EXPECT_TRUE(stun_verify_integrity(*m, bytes_of(kShortTermPassword))) << c.mapped;
    EXPECT_TRUE(stun_verify_fingerprint(*m)) << c.mapped;
    const auto* xma = m->find(stun_attr::kXorMappedAddress);
    ASSERT_NE(xma, nullptr);
    // The port is XORed with the top half of the magic cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853.
    // An IPv6 address is also XORed with the transaction ID, hence the second argument.
    auto mapped = decode_stun_xor_address(xma->value, m->transaction_id);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, *common::SocketAddress::parse(c.mapped));
    EXPECT_EQ(encode_stun_xor_address(*mapped, m->transaction_id), xma->value);
  }
}

TEST(StunMessage, Rfc5769LongTermRequestVerifiesAndReencodes) {
  auto m = parse_stun_message(kSampleLongTermRequest);
  ASSERT_TRUE(m);
  const auto key = stun_long_term_key(kLongTermUser, kLongTermRealm, kLongTermPassword);
  EXPECT_TRUE(stun_verify_integrity(*m, key.span()));
  // This sample ends at MESSAGE-INTEGRITY. An absent FINGERPRINT is reported as kNoIntegrity,
  // distinct from the mismatch error for a wrong value.
  EXPECT_EQ(stun_verify_fingerprint(*m).error(), StunError::kNoIntegrity);

  // Byte equality needs the sample's transaction ID and attribute order, with zero padding after
  // the 18-byte username and 11-byte realm. Integrity goes last because its HMAC covers what
  // precedes it.
  StunMessageWriter w(stun_method::kBinding, StunClass::Request, m->transaction_id);
  w.add_text(stun_attr::kUsername, kLongTermUser);
  w.add_text(stun_attr::kNonce, kLongTermNonce);
  w.add_text(stun_attr::kRealm, kLongTermRealm);
  w.add_message_integrity(key.span());
  auto wire = w.finish();
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, kSampleLongTermRequest);
}

TEST(StunMessage, ChangedByteFailsIntegrityAndFingerprint) {
  Bytes tampered = kSampleIpv4Response;
  // Offset 36 is 20 header bytes plus SOFTWARE's 4 + 11 + 1 padding. The flip turns the attribute
  // type 0x0020 into 0x0120 and leaves every length intact, so the message still parses.
  tampered[36] ^= 0x01;  // inside XOR-MAPPED-ADDRESS
  auto m = parse_stun_message(tampered);
  ASSERT_TRUE(m);
  EXPECT_EQ(stun_verify_integrity(*m, bytes_of(kShortTermPassword)).error(),
            StunError::kIntegrityMismatch);
  EXPECT_EQ(stun_verify_fingerprint(*m).error(), StunError::kIntegrityMismatch);
}

TEST(StunMessage, MalformedMessagesAreRefused) {
  // Takes the message by value, so the shared sample stays unchanged.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes short_attr = kSampleIpv4Response;
  short_attr.resize(short_attr.size() - 4);
  // The 80-byte sample becomes 76 bytes with length 56. The header check passes, and only the walk
  // over attributes can notice that FINGERPRINT declares 4 bytes with none left.
  short_attr[3] = uint8_t(short_attr.size() - 20);  // consistent length, cut FINGERPRINT value
  // The request has an 88-byte body (0x58): 0x57 breaks the alignment and 0x5C claims 4 bytes too
  // many. Byte 22 is the high byte of SOFTWARE's length, so 16 becomes 272.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"header only, 19 bytes", Bytes(kSampleRequest.begin(), kSampleRequest.begin() + 19)},
      {"top bits set", with(kSampleRequest, 0, 0x40)},
      {"wrong cookie", with(kSampleRequest, 4, 0x22)},
      {"length not multiple of 4", with(kSampleRequest, 3, 0x57)},
      {"length beyond datagram", with(kSampleRequest, 3, 0x5C)},
      {"attribute overruns", with(kSampleRequest, 22, 0x01)},
      {"attribute value cut", short_attr},
  };
  for (const auto& [name, wire] : cases) {
    EXPECT_FALSE(parse_stun_message(wire)) << name;
  }
}

TEST(StunMessage, WriterRoundTripsEveryValueKind) {
  const StunTransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto v4 = *common::SocketAddress::parse("203.0.113.9:3478");
  const auto v6 = *common::SocketAddress::parse("[2001:db8::9]:5349");
  StunMessageWriter w(stun_method::kAllocate, StunClass::ErrorResponse, id);
  w.add_error_code({438, "Stale Nonce"});
  w.add_address(stun_attr::kMappedAddress, v4);
  w.add_xor_address(stun_attr::kXorRelayedAddress, v6);
  w.add_u32(stun_attr::kLifetime, 600);
  // An empty value must survive as a present attribute of length zero.
  w.add(stun_attr::kNonce, {});
  // Integrity precedes the fingerprint because the fingerprint's CRC covers the integrity
  // attribute as well.
  w.add_message_integrity(bytes_of("pw"));
  w.add_fingerprint();
  auto wire = w.finish();
  ASSERT_TRUE(wire);
  EXPECT_EQ((*wire)[0] << 8 | (*wire)[1], 0x0113);  // Allocate error response

  auto m = parse_stun_message(*wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, stun_method::kAllocate);
  EXPECT_EQ(m->cls, StunClass::ErrorResponse);
  EXPECT_EQ(m->transaction_id, id);
  EXPECT_EQ(*decode_stun_error_code(m->find(stun_attr::kErrorCode)->value),
            (StunErrorCode{438, "Stale Nonce"}));
  EXPECT_EQ(*decode_stun_address(m->find(stun_attr::kMappedAddress)->value), v4);
  EXPECT_EQ(*decode_stun_xor_address(m->find(stun_attr::kXorRelayedAddress)->value, id), v6);
  EXPECT_TRUE(m->find(stun_attr::kNonce)->value.empty());
  EXPECT_TRUE(stun_verify_integrity(*m, bytes_of("pw")));
  EXPECT_TRUE(stun_verify_fingerprint(*m));
}

// The two class bits sit at 0x010 and 0x100, among the method bits. Send (0x006) as an indication
// gives 0x016; ChannelBind (0x009) as a success response gives 0x109.
TEST(StunMessage, MessageTypeEncodesMethodAndClass) {
  EXPECT_EQ(stun_message_type(stun_method::kBinding, StunClass::Request), 0x0001);
  EXPECT_EQ(stun_message_type(stun_method::kBinding, StunClass::Indication), 0x0011);
  EXPECT_EQ(stun_message_type(stun_method::kBinding, StunClass::SuccessResponse), 0x0101);
  EXPECT_EQ(stun_message_type(stun_method::kBinding, StunClass::ErrorResponse), 0x0111);
  EXPECT_EQ(stun_message_type(stun_method::kSend, StunClass::Indication), 0x0016);
  EXPECT_EQ(stun_message_type(stun_method::kChannelBind, StunClass::SuccessResponse), 0x0109);
}

TEST(StunMessage, OversizedMessageFailsToEncode) {
  StunMessageWriter w(stun_method::kSend, StunClass::Indication, {});
  w.add(stun_attr::kData, Bytes(65528, 0));  // 4 + 65528 = 65532: the largest body
  // Finishes a copy, so that w can still be extended below.
  EXPECT_TRUE(StunMessageWriter(w).finish());
  // Even an empty attribute adds a 4-byte header, making the body 65536, one more than the 16-bit
  // length field can hold. The error surfaces at finish().
  w.add(stun_attr::kData, {});
  EXPECT_EQ(w.finish().error(), StunError::kTooLong);
}

TEST(StunMessage, BadAddressValuesAreRefused) {
  const StunTransactionId id{};
  EXPECT_FALSE(decode_stun_address(unhex("0001 1234 0102")));              // short IPv4
  EXPECT_FALSE(decode_stun_address(unhex("0003 1234 01020304")));          // unknown family
  EXPECT_FALSE(decode_stun_xor_address(unhex("0002 1234 01020304"), id));  // IPv6 family, 4 bytes
  // An error code needs four bytes: two reserved, the class, then the number. Here the value stops
  // after class 4.
  EXPECT_FALSE(decode_stun_error_code(unhex("000004")));
}

}  // namespace
}  // namespace glenwick::noise
