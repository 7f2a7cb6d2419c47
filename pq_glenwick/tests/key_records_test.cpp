/*
 * Checks how keys are read from text, printed, hashed and used for key agreement. decode_key_32
 * accepts hex or base64 but only for exactly 32 bytes, while CertPublicKey holds content of any
 * length and gives out its fixed form only at 32. Debug text shows public keys in full but
 * replaces private ones with a placeholder. The tests share no state beyond the fixed byte pattern
 * of iota32, and seeded random sources keep generated keys repeatable.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "common/encoding.h"
#include "common/random.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/serialization/decode_key.h"

namespace glenwick {
namespace {

using handshakecert::CertPublicKey;
using handshakecert::decode_base64_key;
using handshakecert::PrivateKey;
using handshakecert::PublicKey;
using serialization::decode_key_32;

// The bytes run 3, 10, 17 up to 31 * 7 + 3 = 220. They never wrap and are all different, so a
// swapped, shifted or dropped byte changes the result.
std::vector<uint8_t> iota32() {
  std::vector<uint8_t> v(32);
  for (int i = 0; i < 32; ++i) v[i] = uint8_t(i * 7 + 3);
  return v;
}

// The text's length picks the path: 64 is read as hex, 43 or 44 as base64, and the other lengths
// tried fail on size. Character errors come next, and the decoded length is judged last.
TEST(DecodeKey32, Table) {
  const auto key = iota32();
  const std::string hex = common::hex_encode(key);
  std::string upper = hex;
  for (char& c : upper) c = char(std::toupper(c));
  const std::string b64 = common::base64_encode(key);  // 44, ends in "="
  ASSERT_EQ(b64.size(), 44u);
  const std::string b64_unpadded = b64.substr(0, 43);
  std::string with_plus = hex;
  // '+' is valid base64, but a 64-character text is read as hex, where it is not.
  with_plus[10] = '+';
  std::string with_space = hex;
  with_space[63] = ' ';
  // The final letter takes two bytes, so the text is 64 bytes but 63 characters. Expecting a
  // character error rather than a size error shows that length is counted in bytes.
  std::string non_ascii = hex.substr(0, 62) + "\xc3\xa9";  // 64 bytes, "é" at the end
  std::string b64_bad_char = b64;
  // '-' belongs to the URL-safe base64 alphabet, not the standard one used here.
  b64_bad_char[5] = '-';
  std::string b64_leftover = b64_unpadded;  // last character carries two non-zero spare bits
  // 43 characters carry 258 bits for a 256-bit key, leaving two spare bits that must be zero. This
  // key ends in 'w' (48, binary 110000); 'x' (49) changes only a spare bit, so a lenient decoder
  // would return the same key for two texts.
  b64_leftover[42] = char(b64_leftover[42] == 'A' ? 'B' : b64_leftover[42] + 1);
  // 33 bytes are 264 bits, exactly 44 characters, and 31 bytes are 42 characters plus "==". Both
  // pass the size check, so only the length after decoding can refuse them.
  std::vector<uint8_t> k33(33, 0x42);
  const std::string b64_33 = common::base64_encode(k33);  // 44 characters, no "="
  ASSERT_EQ(b64_33.size(), 44u);
  std::vector<uint8_t> k31(31, 0x42);
  const std::string b64_31 = common::base64_encode(k31);  // 44 characters ending "=="

  struct Case {
    std::string text;
    const char* error;  // nullptr: decodes to key
  };
  const Case cases[] = {
      {hex, nullptr},
      {upper, nullptr},
      {b64, nullptr},
      {b64_unpadded, nullptr},
      {with_plus, "Illegal character in key"},
      {with_space, "Illegal character in key"},
      {non_ascii, "Illegal character in key"},
      {b64_bad_char, "Illegal character in key"},
      {b64_leftover, "Illegal character in key"},
      {b64_unpadded.substr(0, 42) + "=", "Illegal character in key"},
      {b64_33, "Illegal decoded key len"},
      {b64_31, "Illegal decoded key len"},
      {std::string(42, 'A'), "Illegal key size"},
      {std::string(45, 'A'), "Illegal key size"},
      {hex.substr(0, 63), "Illegal key size"},
      {"", "Illegal key size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_key_32(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(std::ranges::equal(r->span(), key));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(CertPublicKey, ZeroKeyTextForms) {
  const std::array<uint8_t, 32> zero{};
  const auto k = CertPublicKey::from_bytes(zero);
  EXPECT_EQ(k.as_base64(), std::string(43, 'A') + "=");
  EXPECT_EQ(k.as_hex(), std::string(64, '0'));
  EXPECT_EQ(k.as_vec(), std::vector<uint8_t>(32, 0));
  // Byte lists print in decimal, separated by a comma and a space. The first entry is written
  // outside the loop, which adds the other 31.
  std::string list = "[0";
  for (int i = 1; i < 32; ++i) list += ", 0";
  list += "]";
  EXPECT_EQ(k.fmt(), "CertPublicKey { content: " + list + ", as_base64: \"" + k.as_base64() +
                         "\", as_hex: \"" + k.as_hex() + "\" }");
}

// Keys from control-service text: any decoded length is a key; only text that
// is not base64 is refused. The engine's fixed 32-byte form exists for 32-byte
// keys only.
TEST(CertPublicKey, DecodesBase64OfAnyLength) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> content;  // none: refused
  };
  const std::vector<uint8_t> bytes32 = iota32();
  const std::string key32 = common::base64_encode(bytes32);
  // Padding is required here, unlike in decode_key_32: "AAA" is refused although its 18 bits would
  // hold two bytes. Whitespace is not skipped at either end. "/w==" gives 111111 110000, whose
  // first eight bits are 0xff.
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"AAAA", std::vector<uint8_t>(3, 0)},
      {"/w==", std::vector<uint8_t>{0xff}},
      {key32, bytes32},
      {"A", std::nullopt},
      {"AAA", std::nullopt},
      {"AAAA\n", std::nullopt},
      {" AAAA", std::nullopt},
      {"####", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto k = decode_base64_key(c.text);
    ASSERT_EQ(k.has_value(), c.content.has_value()) << c.text;
    // Refused texts are done at this point. The assertion above has matched both optionals, so
    // c.content can be dereferenced below.
    if (!k) continue;
    EXPECT_EQ(k->as_vec(), *c.content) << c.text;
    EXPECT_EQ(k->as_base64(), c.text);
    EXPECT_EQ(k->as_hex(), common::hex_encode(*c.content));
    EXPECT_EQ(k->is_32_bytes(), c.content->size() == 32) << c.text;
  }
  const auto key = decode_base64_key(key32);
  const auto& fixed = key->as_bytes();
  EXPECT_EQ(std::vector<uint8_t>(fixed.begin(), fixed.end()), bytes32);
}

TEST(CertPublicKey, FromBytesTakesAnyLength) {
  // Lengths on both sides of 32 but never 32 itself, so is_32_bytes must be false throughout.
  for (size_t n : {size_t(0), size_t(1), size_t(31), size_t(33), size_t(64)}) {
    const std::vector<uint8_t> bytes(n, 0x5a);
    const auto k = CertPublicKey::from_bytes(bytes);
    EXPECT_EQ(k.as_vec(), bytes);
    EXPECT_EQ(k.as_base64(), common::base64_encode(bytes));
    EXPECT_EQ(k.as_hex(), common::hex_encode(bytes));
    EXPECT_FALSE(k.is_32_bytes());
  }
  // as_bytes ends the process for a wrong length instead of returning an error, so callers must
  // check is_32_bytes first. EXPECT_DEATH runs the call in a child process, and the test itself
  // carries on.
  EXPECT_DEATH((void)CertPublicKey::from_bytes(std::vector<uint8_t>(31)).as_bytes(),
               "a certificate key of other than 32 bytes");
}

TEST(CertPublicKey, HashIsUnkeyedBlake2s128OfContent) {
  const auto bytes = iota32();
  const auto k = CertPublicKey::from_bytes(std::span<const uint8_t, 32>(bytes.data(), 32));
  // The 16 is the digest length, which BLAKE2s mixes into its initial state. Cutting a 32-byte
  // digest down to 16 bytes would therefore give a different value and fail.
  const auto full = crypto::blake2s::hash(bytes, 16);
  const auto h = handshakecert::cert_hash(k);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), full.begin()));
}

TEST(HandshakeCert, DebugTextHidesPrivateKey) {
  std::array<uint8_t, 32> priv;
  // Byte lists print in decimal, where 0x99 is 153. No byte of the public key can equal it, since
  // i * 7 + 3 = 153 has no whole solution, so finding "153" would point to the private key.
  priv.fill(0x99);
  const auto pub = iota32();
  handshakecert::HandshakeCert cert(priv, std::span<const uint8_t, 32>(pub.data(), 32));
  EXPECT_EQ(cert.public_key().as_hex(), common::hex_encode(pub));
  const std::string text = cert.fmt();
  EXPECT_NE(text.find("(Secret key)"), std::string::npos);
  EXPECT_EQ(text.find("153"), std::string::npos);  // 0x99 never printed
}

TEST(X25519Keys, DiffieHellmanAgreesAndPrintsSafely) {
  common::DeterministicRandom rng(11);
  const auto a = PrivateKey::generate(rng);
  const auto b = PrivateKey::generate(rng);
  auto ab = a.diffie_hellman(b.public_key());
  auto ba = b.diffie_hellman(a.public_key());
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_TRUE(*ab == *ba);
  EXPECT_EQ(a.fmt(), "(Secret key)");
  EXPECT_EQ(fmt::format("{}", a), "(Secret key)");
  const auto pub = a.public_key();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(pub.fmt().rfind("PublicKey([", 0), 0u);
  EXPECT_EQ(fmt::format("{}", pub), pub.fmt());
}

// RFC 7748 section 6.1.
TEST(X25519Keys, Rfc7748Vector) {
  const auto a_priv = common::hex_decode(
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  const auto b_pub = common::hex_decode(
      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f").value();
  // Building a fixed-extent span from a pointer does not verify the vector's size. It holds
  // because 64 hex digits decode to exactly 32 bytes.
  const PrivateKey a(std::span<const uint8_t, 32>(a_priv.data(), 32));
  // Checking the derived public key first separates a fault in base-point multiplication from one
  // in the exchange below.
  EXPECT_EQ(common::hex_encode(a.public_key().bytes()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = a.diffie_hellman(PublicKey(std::span<const uint8_t, 32>(b_pub.data(), 32)));
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(common::hex_encode(shared->span()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// A small-order peer key makes the shared secret all zeros: refused, never
// handed out as a key.
TEST(X25519Keys, SmallOrderPeerKeyIsAnError) {
  common::DeterministicRandom rng(12);
  const auto a = PrivateKey::generate(rng);
  const PublicKey zero;  // the point of order 4 at u = 0
  // X25519 clamps private scalars to multiples of 8, which cancels a point of order 4 whatever key
  // the seed produces.
  auto r = a.diffie_hellman(zero);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "X25519 result is all zeros");
}

}  // namespace
}  // namespace glenwick
