/*
 * Checks BLAKE2s and what is built on it: HMAC, the chained key derivation, the short keyed MAC
 * and the two MACs appended to a message. The plain hash is held against the RFC's values and
 * OpenSSL, and HMAC against OpenSSL too. The later tests then use those pieces to compute what the
 * derivation and the appended MACs should give, so if several tests fail, look at the hash tests
 * first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/random.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::crypto {
namespace {

using test_values::unhex;

// RFC 7693 Appendix E: the deterministic input sequence of the self-test.
std::vector<uint8_t> selftest_seq(size_t len, uint32_t seed) {
  std::vector<uint8_t> out(len);
  // The product wraps modulo 2^32. For seed 3 it is 0x9C07E307, the first sum is 0x9C07E308, and
  // its top byte 0x9C is the first output.
  uint32_t a = 0xDEAD4BAD * seed, b = 1;
  for (size_t i = 0; i < len; ++i) {
    const uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = uint8_t(t >> 24);
  }
  return out;
}

TEST(Blake2s, Rfc7693Abc) {
  const auto d = blake2s::hash(common::as_bytes("abc"));
  EXPECT_EQ(common::hex_encode(d),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// The RFC's self-test: digests of 16, 20, 28 and 32 bytes, unkeyed and keyed
// (key length = digest length), over inputs of 0, 3, 64 (exactly one block:
// finished with that block flagged last), 65, 255 and 1024 bytes, all hashed
// together.
TEST(Blake2s, Rfc7693SelfTestIncludingExactBlockInput) {
  // Takes in each digest in loop order, so one final value vouches for all of them. Reordering the
  // loops or the two updates would change it.
  Blake2s all = blake2s::new_hash(32);
  for (size_t out_len : {16u, 20u, 28u, 32u}) {
    for (size_t in_len : {0u, 3u, 64u, 65u, 255u, 1024u}) {
      const auto in = selftest_seq(in_len, uint32_t(in_len));
      auto md = blake2s::hash(in, out_len);
      for (size_t i = out_len; i < 32; ++i) EXPECT_EQ(md[i], 0) << "tail is zero";
      // The returned array has 32 bytes whatever the digest length, so only the first out_len may
      // go into the running hash.
      all.update(std::span<const uint8_t>(md.data(), out_len));
      const auto key = selftest_seq(out_len, uint32_t(out_len));
      Blake2s keyed = blake2s::new_mac(key, out_len);
      keyed.update(in);
      md = keyed.finalize();
      all.update(std::span<const uint8_t>(md.data(), out_len));
    }
  }
  EXPECT_EQ(common::hex_encode(all.finalize()),
            "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

// Against OpenSSL's BLAKE2s-256 for lengths around block boundaries, fed in
// uneven pieces.
TEST(Blake2s, IncrementalMatchesOpenSsl) {
  common::DeterministicRandom rng(7);
  for (size_t len : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u}) {
    std::vector<uint8_t> in(len);
    rng.fill(in);
    std::array<uint8_t, 32> want{};
    unsigned int want_len = 0;
    ASSERT_EQ(EVP_Digest(in.data(), in.size(), want.data(), &want_len, EVP_blake2s256(), nullptr),
              1);
    Blake2s s = blake2s::new_hash(32);
    // Pieces grow 1, 4, 13, 40, 121 and so on, the last one cut to what is left. They end at 1, 5,
    // 18, 58 and 179, so the fifth starts with 58 bytes buffered and crosses block boundaries. For
    // length 0 there is no update at all.
    size_t pos = 0, step = 1;
    while (pos < len) {
      const size_t n = std::min(step, len - pos);
      s.update(std::span<const uint8_t>(in).subspan(pos, n));
      pos += n;
      step = step * 3 + 1;
    }
    EXPECT_EQ(s.finalize(), want) << "len " << len;
  }
}

TEST(Blake2s, HmacEqualsRfc2104OverBlake2s256) {
  common::DeterministicRandom rng(9);
  std::array<uint8_t, 32> key;
  rng.fill(key);
  for (size_t len : {0u, 1u, 32u, 64u, 200u}) {
    std::vector<uint8_t> msg(len);
    rng.fill(msg);
    std::array<uint8_t, 32> want{};
    unsigned int want_len = 0;
    // HMAC returns null on failure, which would leave want all zero, so that is ruled out before
    // comparing.
    ASSERT_NE(HMAC(EVP_blake2s256(), key.data(), int(key.size()), msg.data(), msg.size(),
                   want.data(), &want_len),
              nullptr);
    EXPECT_EQ(hmac_blake2s(key, msg), want) << "len " << len;
  }
}

TEST(Blake2s, KdfChainsEachOutputUnderT0) {
  std::array<uint8_t, 32> ck;
  common::DeterministicRandom(3).fill(ck);
  const auto input = common::as_bytes("input keying material");
  // The expected chain: T0 is the HMAC of the input under ck, T1 the HMAC of the byte 1 under T0,
  // and each later T the HMAC under T0 of the previous T followed by its number. kdf1, kdf2 and
  // kdf3 return the first one, two or three, and T0 itself is not among them.
  const auto t0 = hmac_blake2s(ck, input);
  const auto t1 = hmac_blake2s(t0, std::vector<uint8_t>{1});
  std::vector<uint8_t> t1_2(t1.begin(), t1.end());
  t1_2.push_back(2);
  const auto t2 = hmac_blake2s(t0, t1_2);
  std::vector<uint8_t> t2_3(t2.begin(), t2.end());
  t2_3.push_back(3);
  const auto t3 = hmac_blake2s(t0, t2_3);

  EXPECT_TRUE(std::ranges::equal(kdf1(ck, input).span(), t1));
  const auto [a1, a2] = kdf2(ck, input);
  EXPECT_TRUE(std::ranges::equal(a1.span(), t1));
  EXPECT_TRUE(std::ranges::equal(a2.span(), t2));
  // T2 is keyed by T0, not by the chaining key.
  EXPECT_FALSE(std::ranges::equal(a2.span(), hmac_blake2s(ck, t1_2)));
  const auto [b1, b2, b3] = kdf3(ck, input);
  EXPECT_TRUE(std::ranges::equal(b1.span(), t1));
  EXPECT_TRUE(std::ranges::equal(b2.span(), t2));
  EXPECT_TRUE(std::ranges::equal(b3.span(), t3));
}

TEST(Blake2s, MacIsKeyedBlake2s128) {
  const auto key = unhex("000102030405060708090a0b0c0d0e0f");
  const auto msg = common::as_bytes("message");
  // BLAKE2s mixes the digest length into its initial state, so a 16-byte MAC is not a cut-off
  // 32-byte one, and the reference has to be created with length 16.
  Blake2s s = blake2s::new_mac(key, 16);
  s.update(msg);
  const auto full = s.finalize();
  const auto m = blake2s::mac(key, msg);
  EXPECT_TRUE(std::equal(m.begin(), m.end(), full.begin()));
  // Passing the message in pieces must give the MAC of their concatenation.
  EXPECT_EQ(blake2s::mac(key, {msg.first(3), msg.subspan(3)}), m);
}

TEST(Blake2s, AppendMacsWithoutCookieWritesZeroMac2) {
  std::array<uint8_t, 32> key;
  common::DeterministicRandom(1).fill(key);
  // The last 32 of the 148 bytes are the MAC fields: mac1 at 116 to 131, over the 116 bytes before
  // it, and mac2 at 132 to 147. The 0xab filling proves that the zeros found in mac2 were written
  // by append_macs.
  std::vector<uint8_t> msg(148, 0xab);
  CookieState cookies;
  blake2s::append_macs(key, cookies, 0x1234, msg);
  const auto mac1 = blake2s::mac(key, std::span<const uint8_t>(msg).first(116));
  EXPECT_TRUE(std::equal(mac1.begin(), mac1.end(), msg.begin() + 116));
  EXPECT_TRUE(std::all_of(msg.begin() + 132, msg.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(cookies.index, 0x1234u);
  // The index and mac1 of the message stay behind in the cookie state, while the cookie itself
  // remains unset.
  EXPECT_EQ(cookies.last_mac1, mac1);
  EXPECT_FALSE(cookies.cookie.has_value());
}

TEST(Blake2s, AppendMacsWithCookieCoversMac1) {
  std::array<uint8_t, 32> key;
  common::DeterministicRandom(2).fill(key);
  std::vector<uint8_t> msg(92, 0x5a);
  CookieState cookies;
  cookies.cookie = std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  blake2s::append_macs(key, cookies, 7, msg);
  // With 92 bytes, mac1 sits at 60 and mac2 at 76. mac2 is keyed by the cookie instead of key and
  // covers the first 76 bytes, mac1 included, so mac1 has to be written first.
  const auto mac2 = blake2s::mac(*cookies.cookie, std::span<const uint8_t>(msg).first(76));
  EXPECT_TRUE(std::equal(mac2.begin(), mac2.end(), msg.begin() + 76));
  EXPECT_EQ(cookies.index, 7u);
}

}  // namespace
}  // namespace glenwick::crypto
