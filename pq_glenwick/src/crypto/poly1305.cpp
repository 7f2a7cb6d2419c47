#include <cstring>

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

 private:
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

 private:
  uint64_t r0_, r1_, s0_, s1_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
};
#endif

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

}  // namespace glenwick::crypto::detail
