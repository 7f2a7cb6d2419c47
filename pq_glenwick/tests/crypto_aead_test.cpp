/*
 * Checks the ChaCha20-Poly1305 code against published vectors, against libsodium and against
 * itself. Most tests pass a lambda to for_each_impl, which forces one implementation after
 * another, so the same seal and open calls run through each form the CPU offers. Forcing changes
 * state shared by the whole process, so the earlier choice is put back afterwards. The Poly1305
 * test works differently: it calls the tag functions directly and rebuilds the padded message by
 * hand for libsodium. Random inputs come from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/random.h"
#include "pq_glenwick/src/crypto/aead_impl.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/crypto/sodium.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::crypto {
namespace {

using detail::AeadImpl;

using test_values::unhex;

// Consecutive byte values from first, wrapping past 0xff to 0. iota_bytes(0x80, 32) gives 0x80 to
// 0x9f, the key used by the vector tests.
std::vector<uint8_t> iota_bytes(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// Runs body once under every ChaCha20/Poly1305 form this CPU has (the portable
// one included), then restores the automatic choice's result.
template <class F>
void for_each_impl(F&& body) {
  // A failing ASSERT inside body returns only from that lambda, so the loop goes on to the next
  // form and the restore after it is still reached.
  const AeadImpl before = detail::active_aead_impl();
  for (AeadImpl impl : detail::available_aead_impls()) {
    detail::force_aead_impl(impl);
    SCOPED_TRACE(detail::aead_impl_name(impl));
    body();
  }
  detail::force_aead_impl(before);
}

// The text is 114 bytes. Building a string_view from the array stops at the terminating zero,
// which therefore is not sealed. 114 is seven 16-byte blocks and 2 bytes, so the Poly1305 padding
// is exercised too.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305, Rfc8439Vector) {
  const auto key = iota_bytes(0x80, 32);
  const auto nonce = unhex("07000000 4041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto pt = common::as_bytes(std::string_view(kSunscreen));
  // Ciphertext and tag in one string, as seal writes them: the last literal is the 16-byte tag,
  // the ones before it the 114 ciphertext bytes.
  const auto want = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
      "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
      "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  for_each_impl([&] {
    std::vector<uint8_t> ct(pt.size() + 16);
    // The size is asserted, not just expected, because the comparisons after it make sense only
    // for a complete output. The key and nonce spans are built by hand since a vector does not
    // convert implicitly to a span of fixed length.
    ASSERT_EQ(chacha20poly1305::seal(std::span<const uint8_t, 32>(key.data(), 32),
                                     std::span<const uint8_t, 12>(nonce.data(), 12), aad, pt, ct),
              pt.size() + 16);
    EXPECT_EQ(ct, want);
    std::vector<uint8_t> back(pt.size());
    auto r = chacha20poly1305::open(std::span<const uint8_t, 32>(key.data(), 32),
                                    std::span<const uint8_t, 12>(nonce.data(), 12), aad, ct, back);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::ranges::equal(*r, pt));
  });
}

// draft-irtf-cfrg-xchacha-03, sections 2.2.1 (HChaCha20) and A.3.1.
TEST(XChaCha20Poly1305, DraftVectors) {
  // The subkey derivation is checked by itself first, so a failure here separates an HChaCha20
  // error from one in the AEAD built on it.
  const auto hkey = iota_bytes(0, 32);
  const auto hnonce = unhex("000000090000004a0000000031415927");
  uint8_t sub[32];
  detail::hchacha20(hkey.data(), hnonce.data(), sub);
  EXPECT_EQ(common::hex_encode(sub),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  const auto key = iota_bytes(0x80, 32);
  // XChaCha20 feeds the first 16 nonce bytes to HChaCha20 to get a subkey, and the last 8 go into
  // the nonce of the inner cipher.
  const auto nonce = iota_bytes(0x40, 24);
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto pt = common::as_bytes(std::string_view(kSunscreen));
  const auto want = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda"
      "7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b23835"
      "65d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  for_each_impl([&] {
    std::vector<uint8_t> ct(pt.size() + 16);
    chacha20poly1305::xseal(std::span<const uint8_t, 32>(key.data(), 32),
                            std::span<const uint8_t, 24>(nonce.data(), 24), aad, pt, ct);
    EXPECT_EQ(ct, want);
    std::vector<uint8_t> back(pt.size());
    auto r = chacha20poly1305::xopen(std::span<const uint8_t, 32>(key.data(), 32),
                                     std::span<const uint8_t, 24>(nonce.data(), 24), aad, ct, back);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::ranges::equal(*r, pt));
  });
}

// The nonce is four zero bytes followed by the counter as a little-endian 64-bit number. The
// second value has eight different bytes, so a swapped order or a counter cut to 32 bits would
// show.
TEST(ChaCha20Poly1305, CounterNonceLayout) {
  const auto n = counter_nonce(1);
  EXPECT_EQ(common::hex_encode(n), "000000000100000000000000");
  EXPECT_EQ(common::hex_encode(counter_nonce(0x0102030405060708)), "000000000807060504030201");
}

// Our code against libsodium's on random keys, nonces and contents, both
// directions (opening out of place and in place), under every implementation.
// Plaintext lengths 0..2000 with AAD under 40 bytes, and the shapes that reach
// the vector paths those miss: the AVX-512 forms' 8-block XOR runs only when
// exactly 512 bytes remain after the first 16-block batch (seal and
// out-of-place open of 1472, 2496 ... bytes, in-place open of 512, 1536 ...),
// and the vector Poly1305 cores take the AAD through their lanes from 8 full
// blocks (AVX2) or 16 (IFMA) once the ciphertext is 256 bytes or more.
TEST(ChaCha20Poly1305, MatchesLibsodiumOnRandomLengths) {
  // libsodium must be initialised before the direct crypto_aead calls below.
  ensure_sodium();
  common::DeterministicRandom rng(2024);
  struct Shape {
    size_t n;
    size_t aad;
  };
  std::vector<Shape> shapes;
  // The shapes are drawn once, before the loop over implementations, so each form sees the same
  // lengths. Keys, nonces and contents are drawn inside the loop from the same generator and
  // differ from form to form.
  const auto short_aad = [&] { return size_t(rng.uniform(40)); };
  for (size_t n = 0; n <= 600; ++n) shapes.push_back({n, short_aad()});
  for (int i = 0; i < 150; ++i) shapes.push_back({rng.uniform(2001), short_aad()});
  shapes.push_back({2000, short_aad()});
  // One 64-byte block of the first 16-block batch makes the Poly1305 key, which leaves 15 blocks,
  // or 960 bytes, for data. 1472 - 960 is 512, and 2496 is 960 + 1024 + 512. 1473 misses the exact
  // fit by one byte.
  for (size_t n : {1472u, 1473u, 1536u, 2496u, 2560u, 3520u}) shapes.push_back({n, short_aad()});
  // These straddle the lane thresholds: 127 bytes hold 7 full blocks and 128 hold 8, 255 hold 15
  // and 256 hold 16. The ciphertext lengths 255 and 256 do the same for the 256-byte limit.
  for (size_t aad : {127u, 128u, 136u, 255u, 256u, 264u, 300u, 1000u}) {
    for (size_t n : {100u, 255u, 256u, 1420u, 1472u}) shapes.push_back({n, aad});
  }
  for_each_impl([&] {
    for (const auto [n, aad_len] : shapes) {
      SCOPED_TRACE("n=" + std::to_string(n) + " aad=" + std::to_string(aad_len));
      std::array<uint8_t, 32> key;
      std::array<uint8_t, 24> xnonce;
      rng.fill(key);
      rng.fill(xnonce);
      const uint64_t counter = rng.next_u64();
      std::vector<uint8_t> aad(aad_len), pt(n);
      rng.fill(aad);
      rng.fill(pt);

      // Counter nonce form, as data packets and handshake fields use it.
      std::vector<uint8_t> ours(n + 16), theirs(n + 16);
      ASSERT_EQ(aead_chacha20_seal(ours, key, counter, pt, aad), n + 16);
      const auto nonce = counter_nonce(counter);
      unsigned long long theirs_len = 0;
      // The nullptr is libsodium's secret nonce argument, which this construction does not use.
      // The output is ciphertext followed by the tag, so it can be compared with ours byte for
      // byte.
      crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &theirs_len, pt.data(), n,
                                                aad.data(), aad.size(), nullptr, nonce.data(),
                                                key.data());
      ASSERT_EQ(ours, theirs) << "seal";
      std::vector<uint8_t> back(n);
      auto r = aead_chacha20_open(back, key, counter, theirs, aad);
      ASSERT_TRUE(r.has_value()) << "open";
      ASSERT_EQ(back, pt);
      std::vector<uint8_t> in_place = theirs;
      // Source and destination are the same n + 16 bytes. The plaintext is compared through the
      // returned span, because in_place is still 16 bytes longer than pt.
      r = aead_chacha20_open(in_place, key, counter, in_place, aad);
      ASSERT_TRUE(r.has_value()) << "open in place";
      ASSERT_TRUE(std::ranges::equal(*r, pt)) << "open in place";

      // Extended nonce form.
      ASSERT_EQ(chacha20poly1305::xseal(key, xnonce, aad, pt, ours), n + 16);
      crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &theirs_len, pt.data(), n,
                                                 aad.data(), aad.size(), nullptr, xnonce.data(),
                                                 key.data());
      ASSERT_EQ(ours, theirs) << "xseal";
      r = chacha20poly1305::xopen(key, xnonce, aad, theirs, back);
      ASSERT_TRUE(r.has_value()) << "xopen";
      ASSERT_EQ(back, pt);
    }
  });
}

TEST(ChaCha20Poly1305, EmptyPlaintextIsTagOnly) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> ct;
  EXPECT_EQ(aead_chacha20_seal(ct, key, 0, {}, {}), 16u);
  std::array<uint8_t, 0> none;
  // The smallest valid input: a 16-byte message that is all tag satisfies the size rule with a
  // destination of zero bytes.
  auto r = aead_chacha20_open(none, key, 0, ct, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// One flipped bit in ciphertext, tag or associated data fails the open and
// leaves the whole destination zero.
TEST(ChaCha20Poly1305, AnyFlippedBitFailsAndZeroesDestination) {
  common::DeterministicRandom rng(5);
  std::array<uint8_t, 32> key;
  rng.fill(key);
  std::vector<uint8_t> aad(13), pt(100);
  rng.fill(aad);
  rng.fill(pt);
  std::vector<uint8_t> ct(pt.size() + 16);
  // Sealed once, under the automatic choice, so each form below has to reject changes to the very
  // same message.
  aead_chacha20_seal(ct, key, 42, pt, aad);
  for_each_impl([&] {
    // A stride of 7 is shorter than a byte, so each of the 129 bytes gets at least one flip, while
    // the position within the byte keeps moving.
    for (size_t bit = 0; bit < (ct.size() + aad.size()) * 8; bit += 7) {
      auto bad_ct = ct;
      auto bad_aad = aad;
      // Bit numbers run through the ciphertext and tag first and then the associated data: byte
      // 115 is the last tag byte, byte 116 is bad_aad[0].
      const size_t byte = bit / 8;
      if (byte < ct.size())
        bad_ct[byte] ^= uint8_t(1u << (bit % 8));
      else
        bad_aad[byte - ct.size()] ^= uint8_t(1u << (bit % 8));
      std::vector<uint8_t> dst(pt.size() + 9, 0xee);  // larger than needed: all of it is zeroed
      auto r = aead_chacha20_open(dst, key, 42, bad_ct, bad_aad);
      ASSERT_FALSE(r.has_value()) << "bit " << bit;
      EXPECT_EQ(r.error(), AeadError::InvalidAeadTag);
      ASSERT_TRUE(all_zero(dst)) << "bit " << bit;
    }
    std::vector<uint8_t> dst(pt.size());
    // The counter is not part of the message, but it sets the nonce and with it the Poly1305 key,
    // so the right ciphertext under the wrong counter must fail as well.
    auto wrong_counter = aead_chacha20_open(dst, key, 43, ct, aad);
    EXPECT_FALSE(wrong_counter.has_value());
  });
}

TEST(ChaCha20Poly1305, OpensInPlace) {
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  for_each_impl([&] {
    for (size_t n : {0u, 5u, 333u, 1420u}) {
      std::vector<uint8_t> pt(n, 0x61), buf(n + 16);
      aead_chacha20_seal(buf, key, 9, pt, {});
      auto r = aead_chacha20_open(buf, key, 9, buf, {});
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(std::ranges::equal(*r, pt));
      // The open above replaced the ciphertext with plaintext, so the buffer has to be sealed
      // again before a bit can be flipped in it.
      aead_chacha20_seal(buf, key, 9, pt, {});
      // With n = 5 this hits ciphertext byte 2; with n = 0 there is no ciphertext and it hits the
      // first tag byte.
      buf[n / 2] ^= 1;
      std::span<uint8_t> ct(buf);
      // Here the destination is exactly n bytes and overlaps only the front of the source, unlike
      // the successful open, which was given the whole buffer.
      EXPECT_FALSE(aead_chacha20_open(ct.first(n), key, 9, ct, {}).has_value());
    }
  });
}

TEST(ChaCha20Poly1305DeathTest, HandshakeFieldIntoTooSmallBufferStops) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 48> ct{};
  // One byte short: 48 bytes of ciphertext carry 32 of plaintext, and 31 + 16 is 47.
  std::array<uint8_t, 31> small{};
  // The pattern is a regular expression, hence the escaped parentheses and plus signs. Changing
  // the assertion's text breaks this test.
  EXPECT_DEATH((void)aead_chacha20_open(small, key, 0, ct, {}),
               "assertion failed: plaintext.len\\(\\) \\+ 16 >= ciphertext.len\\(\\)");
}

}  // namespace
}  // namespace glenwick::crypto

namespace glenwick::crypto {
namespace {

// The vector forms this build carries are offered, so the tests above ran them.
TEST(AeadImpl, BuildOffersItsVectorForms) {
  const auto impls = detail::available_aead_impls();
  ASSERT_FALSE(impls.empty());
  EXPECT_EQ(impls.front(), AeadImpl::Portable);
  auto has = [&](AeadImpl i) { return std::ranges::find(impls, i) != impls.end(); };
#if defined(__x86_64__)
  EXPECT_TRUE(has(AeadImpl::Sse2));
#endif
#if defined(__ARM_NEON)
  EXPECT_TRUE(has(AeadImpl::Neon));
#endif
  // The automatic choice must be one of the offered forms, otherwise for_each_impl would never
  // test the form that is used by default.
  EXPECT_TRUE(has(detail::active_aead_impl()));
}

}  // namespace
}  // namespace glenwick::crypto

namespace glenwick::crypto {
namespace {

// Every Poly1305 form against libsodium's one-time authenticator over the
// AEAD's padded layout, at limb-overflow extremes (all-ones key and message)
// as well as random values, across the long-run/short-run switch, with AAD
// short and long enough for the vector forms' lanes (8 blocks AVX2, 16 IFMA).
TEST(Poly1305, ExtremeValuesMatchLibsodium) {
  ensure_sodium();
  std::vector<std::pair<const char*, detail::PolyTagFn>> forms = {
      {"26-bit", detail::poly1305_aead_tag_26}};
#if defined(__SIZEOF_INT128__)
  forms.push_back({"64-bit", detail::poly1305_aead_tag_64});
#endif
#if defined(__x86_64__)
  // Being compiled in is not enough for the AVX2 and IFMA forms: they are added only if the
  // running CPU offers them, since calling them elsewhere would hit an illegal instruction.
  if (std::ranges::find(detail::available_aead_impls(), AeadImpl::Avx2) !=
      detail::available_aead_impls().end())
    forms.push_back({"avx2", detail::poly1305_aead_tag_avx2});
  if (std::ranges::find(detail::available_aead_impls(), AeadImpl::Avx512Ifma) !=
      detail::available_aead_impls().end())
    forms.push_back({"ifma", detail::poly1305_aead_tag_ifma});
#endif
  common::DeterministicRandom rng(77);
  // -1 asks for a random key and ciphertext. For the other two values only the key is filled; the
  // ciphertext stays 0xff throughout, as the associated data does in all three rounds.
  for (int fill : {0xff, 0x00, -1}) {
    std::array<uint8_t, 32> key;
    if (fill < 0)
      rng.fill(key);
    else
      key.fill(uint8_t(fill));
    for (size_t aad_len : {0u, 13u, 128u, 300u}) {
      for (size_t n : {0u, 15u, 16u, 255u, 256u, 257u, 1024u, 1420u, 2048u, 4103u}) {
        std::vector<uint8_t> aad(aad_len, 0xff), ct(n, 0xff);
        if (fill < 0) rng.fill(ct);
        // aad || pad16 || ct || pad16 || le64(aad_len) || le64(n)
        std::vector<uint8_t> msg(aad);
        // Rounds up to a multiple of 16: 13 becomes 28 / 16 * 16 = 16, while 0 and 128 stay as
        // they are, so no empty padding block is added.
        msg.resize((msg.size() + 15) / 16 * 16, 0);
        msg.insert(msg.end(), ct.begin(), ct.end());
        // The message was already a multiple of 16 before the ciphertext went in, so rounding the
        // total pads the ciphertext alone.
        msg.resize((msg.size() + 15) / 16 * 16, 0);
        uint8_t lens[16];
        common::store_u64_le(lens, aad_len);
        common::store_u64_le(lens + 8, n);
        msg.insert(msg.end(), lens, lens + 16);
        uint8_t want[16];
        crypto_onetimeauth_poly1305(want, msg.data(), msg.size(), key.data());
        for (const auto& [name, fn] : forms) {
          uint8_t got[16];
          // The forms get the unpadded parts and must produce padding and length block themselves;
          // only libsodium is handed the assembled msg.
          fn(key.data(), aad.data(), aad.size(), ct.data(), ct.size(), got);
          // Compared as hex because EXPECT_EQ on two plain arrays would compare their addresses.
          EXPECT_EQ(common::hex_encode(got), common::hex_encode(want))
              << name << " fill " << fill << " aad " << aad_len << " n " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace glenwick::crypto
