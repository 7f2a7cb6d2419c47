#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/bytes.h"
#include "common/secret.h"
#include "pq_glenwick/src/crypto/poly1305_core.h"

namespace glenwick::crypto::detail {
namespace {

using common::load_u32_le;
using common::load_u64_le;
using common::store_u32_le;
using common::store_u64_le;

// Feeds aad and ct, each zero-padded to 16 bytes, then the length block.
template <class Core>
void aead_tag(const uint8_t key[32], const uint8_t* aad, size_t aad_len, const uint8_t* ct,
              size_t ct_len, uint8_t tag[16]) {
  Core core(key);
  auto feed = [&core](const uint8_t* p, size_t n) {
    const size_t full = n / 16;
    if (full > 0) core.blocks(p, full);
    const size_t rem = n % 16;
    if (rem > 0) {
      uint8_t last[16] = {};
      std::memcpy(last, p + full * 16, rem);
      core.blocks(last, 1);
    }
  };
  feed(aad, aad_len);
  feed(ct, ct_len);
  uint8_t lengths[16];
  store_u64_le(lengths, aad_len);
  store_u64_le(lengths + 8, ct_len);
  core.blocks(lengths, 1);
  core.finish(tag);
}

// Poly1305 with five 26-bit limbs (after poly1305-donna's 32-bit form).
class Core26 {
 public:
  explicit Core26(const uint8_t key[32]) {
    r_[0] = load_u32_le(key + 0) & 0x3ffffff;
    r_[1] = (load_u32_le(key + 3) >> 2) & 0x3ffff03;
    r_[2] = (load_u32_le(key + 6) >> 4) & 0x3ffc0ff;
    r_[3] = (load_u32_le(key + 9) >> 6) & 0x3f03fff;
    r_[4] = (load_u32_le(key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 4; ++i) pad_[i] = load_u32_le(key + 16 + 4 * i);
  }
  ~Core26() {
    common::secure_wipe(r_, sizeof(r_));
    common::secure_wipe(h_, sizeof(h_));
    common::secure_wipe(pad_, sizeof(pad_));
  }

  void blocks(const uint8_t* m, size_t n) {
    const uint32_t r0 = r_[0], r1 = r_[1], r2 = r_[2], r3 = r_[3], r4 = r_[4];
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
    for (; n > 0; --n, m += 16) {
      h0 += load_u32_le(m + 0) & 0x3ffffff;
      h1 += (load_u32_le(m + 3) >> 2) & 0x3ffffff;
      h2 += (load_u32_le(m + 6) >> 4) & 0x3ffffff;
      h3 += (load_u32_le(m + 9) >> 6) & 0x3ffffff;
      h4 += (load_u32_le(m + 12) >> 8) | (1u << 24);
      const uint64_t d0 = uint64_t(h0) * r0 + uint64_t(h1) * s4 + uint64_t(h2) * s3 +
                          uint64_t(h3) * s2 + uint64_t(h4) * s1;
      uint64_t d1 = uint64_t(h0) * r1 + uint64_t(h1) * r0 + uint64_t(h2) * s4 +
                    uint64_t(h3) * s3 + uint64_t(h4) * s2;
      uint64_t d2 = uint64_t(h0) * r2 + uint64_t(h1) * r1 + uint64_t(h2) * r0 +
                    uint64_t(h3) * s4 + uint64_t(h4) * s3;
      uint64_t d3 = uint64_t(h0) * r3 + uint64_t(h1) * r2 + uint64_t(h2) * r1 +
                    uint64_t(h3) * r0 + uint64_t(h4) * s4;
      uint64_t d4 = uint64_t(h0) * r4 + uint64_t(h1) * r3 + uint64_t(h2) * r2 +
                    uint64_t(h3) * r1 + uint64_t(h4) * r0;
      uint32_t c = uint32_t(d0 >> 26);
      h0 = uint32_t(d0) & 0x3ffffff;
      d1 += c;
      c = uint32_t(d1 >> 26);
      h1 = uint32_t(d1) & 0x3ffffff;
      d2 += c;
      c = uint32_t(d2 >> 26);
      h2 = uint32_t(d2) & 0x3ffffff;
      d3 += c;
      c = uint32_t(d3 >> 26);
      h3 = uint32_t(d3) & 0x3ffffff;
      d4 += c;
      c = uint32_t(d4 >> 26);
      h4 = uint32_t(d4) & 0x3ffffff;
      h0 += c * 5;
      c = h0 >> 26;
      h0 &= 0x3ffffff;
      h1 += c;
    }
    h_[0] = h0, h_[1] = h1, h_[2] = h2, h_[3] = h3, h_[4] = h4;
  }

  void finish(uint8_t tag[16]) {
    uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
    // Full carry.
    uint32_t c = h1 >> 26;
    h1 &= 0x3ffffff;
    h2 += c;
    c = h2 >> 26;
    h2 &= 0x3ffffff;
    h3 += c;
    c = h3 >> 26;
    h3 &= 0x3ffffff;
    h4 += c;
    c = h4 >> 26;
    h4 &= 0x3ffffff;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= 0x3ffffff;
    h1 += c;
    // g = h + 5 - 2^130; take g when it does not go negative (h >= p).
    uint32_t g0 = h0 + 5;
    c = g0 >> 26;
    g0 &= 0x3ffffff;
    uint32_t g1 = h1 + c;
    c = g1 >> 26;
    g1 &= 0x3ffffff;
    uint32_t g2 = h2 + c;
    c = g2 >> 26;
    g2 &= 0x3ffffff;
    uint32_t g3 = h3 + c;
    c = g3 >> 26;
    g3 &= 0x3ffffff;
    const uint32_t g4 = h4 + c - (1u << 26);
    uint32_t mask = (g4 >> 31) - 1;  // all ones when g4 did not borrow
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);
    h2 = (h2 & ~mask) | (g2 & mask);
    h3 = (h3 & ~mask) | (g3 & mask);
    h4 = (h4 & ~mask) | (g4 & mask);
    // h mod 2^128, then + s.
    const uint32_t w0 = h0 | (h1 << 26);
    const uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const uint32_t w3 = (h3 >> 18) | (h4 << 8);
    uint64_t f = uint64_t(w0) + pad_[0];
    store_u32_le(tag + 0, uint32_t(f));
    f = uint64_t(w1) + pad_[1] + (f >> 32);
    store_u32_le(tag + 4, uint32_t(f));
    f = uint64_t(w2) + pad_[2] + (f >> 32);
    store_u32_le(tag + 8, uint32_t(f));
    f = uint64_t(w3) + pad_[3] + (f >> 32);
    store_u32_le(tag + 12, uint32_t(f));
  }

 protected:
  uint32_t r_[5];
  uint32_t h_[5] = {0, 0, 0, 0, 0};
  uint32_t pad_[4];
};

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

// Poly1305 in radix 2^64: h = h0 + h1*2^64 + h2*2^128 with h2 small.
// With r1 a multiple of 4, 2^130 = 5 (mod p) turns the 2^128*r1 terms into
// multiples of s1 = r1 + r1/4.
class Core64 {
 public:
  explicit Core64(const uint8_t key[32]) {
    r0_ = load_u64_le(key) & 0x0ffffffc0fffffffull;
    r1_ = load_u64_le(key + 8) & 0x0ffffffc0ffffffcull;
    s0_ = load_u64_le(key + 16);
    s1_ = load_u64_le(key + 24);
  }
  ~Core64() {
    for (uint64_t* w : {&r0_, &r1_, &s0_, &s1_, &h0_, &h1_, &h2_}) common::secure_wipe(w, sizeof(*w));
  }

  void blocks(const uint8_t* m, size_t n) {
    const uint64_t r0 = r0_, r1 = r1_, sr1 = r1 + (r1 >> 2);
    uint64_t h0 = h0_, h1 = h1_, h2 = h2_;
    for (; n > 0; --n, m += 16) {
      u128 t = u128(h0) + load_u64_le(m);
      h0 = uint64_t(t);
      t = u128(h1) + load_u64_le(m + 8) + uint64_t(t >> 64);
      h1 = uint64_t(t);
      h2 += uint64_t(t >> 64) + 1;
      const u128 d0 = u128(h0) * r0 + u128(h1) * sr1;
      u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * sr1;
      uint64_t d2 = h2 * r0;
      h0 = uint64_t(d0);
      d1 += uint64_t(d0 >> 64);
      h1 = uint64_t(d1);
      d2 += uint64_t(d1 >> 64);
      // Fold bits 130 and up: 2^130 = 5.
      const uint64_t c = (d2 >> 2) + (d2 & ~uint64_t(3));
      h2 = d2 & 3;
      t = u128(h0) + c;
      h0 = uint64_t(t);
      t = u128(h1) + uint64_t(t >> 64);
      h1 = uint64_t(t);
      h2 += uint64_t(t >> 64);
    }
    h0_ = h0, h1_ = h1, h2_ = h2;
  }

  void finish(uint8_t tag[16]) {
    // h < 2p here; subtract p once when h >= p.
    u128 t = u128(h0_) + 5;
    const uint64_t g0 = uint64_t(t);
    t = u128(h1_) + uint64_t(t >> 64);
    const uint64_t g1 = uint64_t(t);
    const uint64_t g2 = h2_ + uint64_t(t >> 64);
    const uint64_t mask = 0 - (g2 >> 2);  // all ones when h + 5 >= 2^130
    const uint64_t f0 = (h0_ & ~mask) | (g0 & mask);
    const uint64_t f1 = (h1_ & ~mask) | (g1 & mask);
    t = u128(f0) + s0_;
    store_u64_le(tag, uint64_t(t));
    store_u64_le(tag + 8, f1 + s1_ + uint64_t(t >> 64));
  }

 protected:
  uint64_t r0_, r1_, s0_, s1_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
};
#endif


#if defined(__x86_64__)
#define GLENWICK_AVX2 __attribute__((target("avx2")))

// a * b mod p in 26-bit limbs, partly reduced (limbs below 2^26 + 2^10).
void mul26(const uint32_t a[5], const uint32_t b[5], uint32_t out[5]) {
  const uint64_t s1 = b[1] * 5ull, s2 = b[2] * 5ull, s3 = b[3] * 5ull, s4 = b[4] * 5ull;
  uint64_t d0 = a[0] * uint64_t(b[0]) + a[1] * s4 + a[2] * s3 + a[3] * s2 + a[4] * s1;
  uint64_t d1 = a[0] * uint64_t(b[1]) + a[1] * uint64_t(b[0]) + a[2] * s4 + a[3] * s3 + a[4] * s2;
  uint64_t d2 = a[0] * uint64_t(b[2]) + a[1] * uint64_t(b[1]) + a[2] * uint64_t(b[0]) + a[3] * s4 +
                a[4] * s3;
  uint64_t d3 = a[0] * uint64_t(b[3]) + a[1] * uint64_t(b[2]) + a[2] * uint64_t(b[1]) +
                a[3] * uint64_t(b[0]) + a[4] * s4;
  uint64_t d4 = a[0] * uint64_t(b[4]) + a[1] * uint64_t(b[3]) + a[2] * uint64_t(b[2]) +
                a[3] * uint64_t(b[1]) + a[4] * uint64_t(b[0]);
  d1 += d0 >> 26;
  d2 += d1 >> 26;
  d3 += d2 >> 26;
  d4 += d3 >> 26;
  uint64_t h0 = (d0 & 0x3ffffff) + (d4 >> 26) * 5;
  out[1] = uint32_t(d1 & 0x3ffffff) + uint32_t(h0 >> 26);
  out[0] = uint32_t(h0 & 0x3ffffff);
  out[2] = uint32_t(d2 & 0x3ffffff);
  out[3] = uint32_t(d3 & 0x3ffffff);
  out[4] = uint32_t(d4 & 0x3ffffff);
}

// Poly1305 over four interleaved lanes with AVX2: lane j accumulates blocks
// j, j+4, j+8, ... times r^4 per step, and the last step multiplies each lane by
// the power that brings its blocks to the places the serial Horner form gives
// them (r^4, r^3, r^2, r). Short runs and the padded tail go through the
// 26-bit scalar code it extends.
class CoreAvx2 : public Core26 {
 public:
  using Core26::Core26;
  ~CoreAvx2() { common::secure_wipe(pow_, sizeof(pow_)); }

  void blocks(const uint8_t* m, size_t n) {
    if (n >= 8) {
      const size_t v = n & ~size_t(3);
      if (!have_powers_) powers();
      blocks_avx2(m, v);
      m += 16 * v;
      n -= v;
    }
    if (n > 0) Core26::blocks(m, n);
  }

 private:
  void powers() {
    std::memcpy(pow_[0], r_, sizeof(r_));
    mul26(pow_[0], pow_[0], pow_[1]);
    mul26(pow_[1], pow_[0], pow_[2]);
    mul26(pow_[1], pow_[1], pow_[3]);
    have_powers_ = true;
  }

  GLENWICK_AVX2 void blocks_avx2(const uint8_t* m, size_t n);

  uint32_t pow_[4][5] = {};  // r, r^2, r^3, r^4
  bool have_powers_ = false;
};

GLENWICK_AVX2 inline void load4(const uint8_t* m, __m256i l[5]) {
  const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
  // Lanes hold blocks 0, 2, 1, 3 (the in-lane unpack order).
  const __m256i lo = _mm256_unpacklo_epi64(a, b);
  const __m256i hi = _mm256_unpackhi_epi64(a, b);
  l[0] = _mm256_and_si256(lo, mask);
  l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
  l[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                          mask);
  l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
  l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
}

GLENWICK_AVX2 inline __m256i mul(__m256i a, __m256i b) { return _mm256_mul_epu32(a, b); }
GLENWICK_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi64(a, b); }

// h = h * r (per lane), partly reduced. s holds 5 * r limbs 1..4 (s[0] unused).
GLENWICK_AVX2 inline void mul4(__m256i h[5], const __m256i r[5], const __m256i s[5]) {
  __m256i d0 = add(add(add(mul(h[0], r[0]), mul(h[1], s[4])), add(mul(h[2], s[3]), mul(h[3], s[2]))),
                   mul(h[4], s[1]));
  __m256i d1 = add(add(add(mul(h[0], r[1]), mul(h[1], r[0])), add(mul(h[2], s[4]), mul(h[3], s[3]))),
                   mul(h[4], s[2]));
  __m256i d2 = add(add(add(mul(h[0], r[2]), mul(h[1], r[1])), add(mul(h[2], r[0]), mul(h[3], s[4]))),
                   mul(h[4], s[3]));
  __m256i d3 = add(add(add(mul(h[0], r[3]), mul(h[1], r[2])), add(mul(h[2], r[1]), mul(h[3], r[0]))),
                   mul(h[4], s[4]));
  __m256i d4 = add(add(add(mul(h[0], r[4]), mul(h[1], r[3])), add(mul(h[2], r[2]), mul(h[3], r[1]))),
                   mul(h[4], r[0]));
  const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
  d1 = add(d1, _mm256_srli_epi64(d0, 26));
  d2 = add(d2, _mm256_srli_epi64(d1, 26));
  d3 = add(d3, _mm256_srli_epi64(d2, 26));
  d4 = add(d4, _mm256_srli_epi64(d3, 26));
  const __m256i c = _mm256_srli_epi64(d4, 26);
  __m256i h0 = add(_mm256_and_si256(d0, mask), add(c, _mm256_slli_epi64(c, 2)));
  h[1] = add(_mm256_and_si256(d1, mask), _mm256_srli_epi64(h0, 26));
  h[0] = _mm256_and_si256(h0, mask);
  h[2] = _mm256_and_si256(d2, mask);
  h[3] = _mm256_and_si256(d3, mask);
  h[4] = _mm256_and_si256(d4, mask);
}

GLENWICK_AVX2 void CoreAvx2::blocks_avx2(const uint8_t* m, size_t n) {
  __m256i h[5], r4[5], s4[5], rl[5], sl[5], msg[5];
  for (int k = 0; k < 5; ++k) {
    h[k] = _mm256_setr_epi64x(h_[k], 0, 0, 0);
    r4[k] = _mm256_set1_epi64x(pow_[3][k]);
    s4[k] = _mm256_set1_epi64x(uint64_t(pow_[3][k]) * 5);
    // Final multipliers by lane (blocks 0, 2, 1, 3): r^4, r^2, r^3, r.
    rl[k] = _mm256_setr_epi64x(pow_[3][k], pow_[1][k], pow_[2][k], pow_[0][k]);
    sl[k] = _mm256_setr_epi64x(uint64_t(pow_[3][k]) * 5, uint64_t(pow_[1][k]) * 5,
                               uint64_t(pow_[2][k]) * 5, uint64_t(pow_[0][k]) * 5);
  }
  for (; n > 4; n -= 4, m += 64) {
    load4(m, msg);
    for (int k = 0; k < 5; ++k) h[k] = _mm256_add_epi64(h[k], msg[k]);
    mul4(h, r4, s4);
  }
  load4(m, msg);
  for (int k = 0; k < 5; ++k) h[k] = _mm256_add_epi64(h[k], msg[k]);
  mul4(h, rl, sl);
  // Sum the lanes and carry back into the scalar state.
  uint64_t t[5];
  for (int k = 0; k < 5; ++k) {
    const __m128i x = _mm_add_epi64(_mm256_castsi256_si128(h[k]), _mm256_extracti128_si256(h[k], 1));
    t[k] = uint64_t(_mm_cvtsi128_si64(x)) + uint64_t(_mm_extract_epi64(x, 1));
  }
  t[1] += t[0] >> 26;
  t[2] += t[1] >> 26;
  t[3] += t[2] >> 26;
  t[4] += t[3] >> 26;
  const uint64_t h0 = (t[0] & 0x3ffffff) + (t[4] >> 26) * 5;
  h_[0] = uint32_t(h0 & 0x3ffffff);
  h_[1] = uint32_t(t[1] & 0x3ffffff) + uint32_t(h0 >> 26);
  h_[2] = uint32_t(t[2] & 0x3ffffff);
  h_[3] = uint32_t(t[3] & 0x3ffffff);
  h_[4] = uint32_t(t[4] & 0x3ffffff);
}
#undef GLENWICK_AVX2

#define GLENWICK_IFMA __attribute__((target("avx512f,avx512ifma")))

// Radix 2^44: three limbs of 44, 44 and 42 bits, each small enough for the
// 52-bit multiply-add of AVX-512 IFMA. 2^132 = 4 * 2^130 = 20 (mod p).
constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;

struct Limbs44 {
  uint64_t l[3];
};

// From the 64-bit form's state (h2 below 8).
Limbs44 to_limbs44(uint64_t h0, uint64_t h1, uint64_t h2) {
  return {{h0 & kMask44, (h0 >> 44) | ((h1 << 20) & kMask44), (h1 >> 24) | (h2 << 40)}};
}

// a * b mod p, partly reduced: limbs below 2^44, 2^44 + 2^8 and 2^42.
[[gnu::always_inline]] inline Limbs44 mul44(const Limbs44& a, const Limbs44& b) {
  const uint64_t s1 = 20 * b.l[1], s2 = 20 * b.l[2];
  const u128 d0 = u128(a.l[0]) * b.l[0] + u128(a.l[1]) * s2 + u128(a.l[2]) * s1;
  u128 d1 = u128(a.l[0]) * b.l[1] + u128(a.l[1]) * b.l[0] + u128(a.l[2]) * s2;
  u128 d2 = u128(a.l[0]) * b.l[2] + u128(a.l[1]) * b.l[1] + u128(a.l[2]) * b.l[0];
  d1 += d0 >> 44;
  d2 += d1 >> 44;
  const uint64_t c = uint64_t(d2 >> 42);
  const uint64_t r0 = (uint64_t(d0) & kMask44) + c * 5;
  return {{r0 & kMask44, (uint64_t(d1) & kMask44) + (r0 >> 44), uint64_t(d2) & kMask42}};
}

// Poly1305 over eight interleaved lanes with AVX-512 IFMA: lane j accumulates
// blocks j, j+8, j+16, ... times r^8 per step, and the last step multiplies
// lane j by r^(8-j), which puts every block where the serial Horner form
// does. Short runs and the padded tail go through the 64-bit scalar code it
// extends. Limb bounds: the state enters a step below 2^45, 2^45 and 2^43
// (message added), the multipliers are below 2^49, so every product fits the
// instruction's 52-bit inputs and every column sum fits 64 bits.
class CoreIfma : public Core64 {
 public:
  using Core64::Core64;
  ~CoreIfma() { common::secure_wipe(pow_, sizeof(pow_)); }

  void blocks(const uint8_t* m, size_t n) {
    if (n >= 16) {
      const size_t v = n & ~size_t(7);
      if (!have_powers_) powers();
      blocks_ifma(m, v);
      m += 16 * v;
      n -= v;
    }
    if (n > 0) Core64::blocks(m, n);
  }

 private:
  void powers() {
    pow_[0] = to_limbs44(r0_, r1_, 0);
    pow_[1] = mul44(pow_[0], pow_[0]);
    pow_[2] = mul44(pow_[1], pow_[0]);
    pow_[3] = mul44(pow_[1], pow_[1]);
    pow_[4] = mul44(pow_[3], pow_[0]);
    pow_[5] = mul44(pow_[3], pow_[1]);
    pow_[6] = mul44(pow_[3], pow_[2]);
    pow_[7] = mul44(pow_[3], pow_[3]);
    have_powers_ = true;
  }

  GLENWICK_IFMA void blocks_ifma(const uint8_t* m, size_t n);

  Limbs44 pow_[8] = {};  // r, r^2, ..., r^8
  bool have_powers_ = false;
};

// GCC 12's shift intrinsics start from an undefined vector it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Eight blocks, lane j holding block j.
GLENWICK_IFMA inline void load8(const uint8_t* m, __m512i l[3]) {
  const __m512i mask = _mm512_set1_epi64(int64_t(kMask44));
  const __m512i a = _mm512_loadu_si512(m);
  const __m512i b = _mm512_loadu_si512(m + 64);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
  const __m512i odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i lo = _mm512_permutex2var_epi64(a, even, b);  // bytes 0-7 of each block
  const __m512i hi = _mm512_permutex2var_epi64(a, odd, b);   // bytes 8-15
  l[0] = _mm512_and_si512(lo, mask);
  l[1] = _mm512_or_si512(_mm512_srli_epi64(lo, 44),
                         _mm512_and_si512(_mm512_slli_epi64(hi, 20), mask));
  l[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(int64_t(1) << 40));
}

// h = h * r (per lane), partly reduced. s holds 20 * r limbs 1 and 2 (s[0] unused).
GLENWICK_IFMA inline void mul8(__m512i h[3], const __m512i r[3], const __m512i s[3]) {
  const __m512i z = _mm512_setzero_si512();
  // Column k: the low 52 bits of its products, and the bits from 52 up.
  __m512i lo0 = _mm512_madd52lo_epu64(z, h[0], r[0]);
  __m512i hi0 = _mm512_madd52hi_epu64(z, h[0], r[0]);
  __m512i lo1 = _mm512_madd52lo_epu64(z, h[0], r[1]);
  __m512i hi1 = _mm512_madd52hi_epu64(z, h[0], r[1]);
  __m512i lo2 = _mm512_madd52lo_epu64(z, h[0], r[2]);
  __m512i hi2 = _mm512_madd52hi_epu64(z, h[0], r[2]);
  lo0 = _mm512_madd52lo_epu64(lo0, h[1], s[2]);
  hi0 = _mm512_madd52hi_epu64(hi0, h[1], s[2]);
  lo1 = _mm512_madd52lo_epu64(lo1, h[1], r[0]);
  hi1 = _mm512_madd52hi_epu64(hi1, h[1], r[0]);
  lo2 = _mm512_madd52lo_epu64(lo2, h[1], r[1]);
  hi2 = _mm512_madd52hi_epu64(hi2, h[1], r[1]);
  lo0 = _mm512_madd52lo_epu64(lo0, h[2], s[1]);
  hi0 = _mm512_madd52hi_epu64(hi0, h[2], s[1]);
  lo1 = _mm512_madd52lo_epu64(lo1, h[2], s[2]);
  hi1 = _mm512_madd52hi_epu64(hi1, h[2], s[2]);
  lo2 = _mm512_madd52lo_epu64(lo2, h[2], r[0]);
  hi2 = _mm512_madd52hi_epu64(hi2, h[2], r[0]);
  // 2^52 is 2^8 above the next limb; column 2's high part sits at 2^140,
  // which is 5 * 2^10 = 2^10 + 2^12 at limb 0.
  __m512i t0 = _mm512_add_epi64(lo0, _mm512_add_epi64(_mm512_slli_epi64(hi2, 10),
                                                      _mm512_slli_epi64(hi2, 12)));
  __m512i t1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
  __m512i t2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
  const __m512i mask44 = _mm512_set1_epi64(int64_t(kMask44));
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 44));
  t0 = _mm512_and_si512(t0, mask44);
  t2 = _mm512_add_epi64(t2, _mm512_srli_epi64(t1, 44));
  t1 = _mm512_and_si512(t1, mask44);
  const __m512i c = _mm512_srli_epi64(t2, 42);
  h[2] = _mm512_and_si512(t2, _mm512_set1_epi64(int64_t(kMask42)));
  h[0] = _mm512_add_epi64(t0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  h[1] = t1;
}

GLENWICK_IFMA void CoreIfma::blocks_ifma(const uint8_t* m, size_t n) {
  const Limbs44 start = to_limbs44(h0_, h1_, h2_);
  __m512i h[3], r8[3], s8[3], rl[3], sl[3], msg[3];
  for (int k = 0; k < 3; ++k) {
    h[k] = _mm512_setr_epi64(int64_t(start.l[k]), 0, 0, 0, 0, 0, 0, 0);
    r8[k] = _mm512_set1_epi64(int64_t(pow_[7].l[k]));
    s8[k] = _mm512_set1_epi64(int64_t(20 * pow_[7].l[k]));
    // Final multipliers by lane: r^8, r^7, ..., r.
    int64_t last[8], last20[8];
    for (int j = 0; j < 8; ++j) {
      last[j] = int64_t(pow_[7 - j].l[k]);
      last20[j] = int64_t(20 * pow_[7 - j].l[k]);
    }
    rl[k] = _mm512_loadu_si512(last);
    sl[k] = _mm512_loadu_si512(last20);
  }
  for (; n > 8; n -= 8, m += 128) {
    load8(m, msg);
    for (int k = 0; k < 3; ++k) h[k] = _mm512_add_epi64(h[k], msg[k]);
    mul8(h, r8, s8);
  }
  load8(m, msg);
  for (int k = 0; k < 3; ++k) h[k] = _mm512_add_epi64(h[k], msg[k]);
  mul8(h, rl, sl);
  // Sum the lanes, carry, and go back to the 64-bit form's state.
  uint64_t t0 = uint64_t(_mm512_reduce_add_epi64(h[0]));
  uint64_t t1 = uint64_t(_mm512_reduce_add_epi64(h[1]));
  uint64_t t2 = uint64_t(_mm512_reduce_add_epi64(h[2]));
  t1 += t0 >> 44;
  t0 &= kMask44;
  t2 += t1 >> 44;
  t1 &= kMask44;
  const uint64_t c = t2 >> 42;
  t2 &= kMask42;
  t0 += c * 5;
  t1 += t0 >> 44;
  t0 &= kMask44;
  u128 acc = u128(t0) + (u128(t1) << 44);
  h0_ = uint64_t(acc);
  acc = (acc >> 64) + (u128(t2) << 24);
  h1_ = uint64_t(acc);
  h2_ = uint64_t(acc >> 64);
}
#pragma GCC diagnostic pop
#undef GLENWICK_IFMA
#endif  // __x86_64__

}  // namespace

void poly1305_aead_tag_26(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                          const uint8_t* ct, size_t ct_len, uint8_t tag[16]) {
  aead_tag<Core26>(key, aad, aad_len, ct, ct_len, tag);
}

#if defined(__SIZEOF_INT128__)
void poly1305_aead_tag_64(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                          const uint8_t* ct, size_t ct_len, uint8_t tag[16]) {
  aead_tag<Core64>(key, aad, aad_len, ct, ct_len, tag);
}
#endif

#if defined(__x86_64__)
void poly1305_aead_tag_avx2(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                            const uint8_t* ct, size_t ct_len, uint8_t tag[16]) {
  // Below a few hundred bytes the power table and lane sums cost more than
  // they save; the 64-bit scalar form is the faster one there.
  if (ct_len < 256) {
    aead_tag<Core64>(key, aad, aad_len, ct, ct_len, tag);
  } else {
    aead_tag<CoreAvx2>(key, aad, aad_len, ct, ct_len, tag);
  }
}

void poly1305_aead_tag_ifma(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                            const uint8_t* ct, size_t ct_len, uint8_t tag[16]) {
  if (ct_len < 256) {
    aead_tag<Core64>(key, aad, aad_len, ct, ct_len, tag);
  } else {
    aead_tag<CoreIfma>(key, aad, aad_len, ct, ct_len, tag);
  }
}
#endif

}  // namespace glenwick::crypto::detail
