#pragma once
// Arithmetic in GF(2^13) = GF(2)[x] / (x^13 + x^4 + x^3 + x + 1), the field of
// Classic McEliece's m = 13 parameter sets, in two forms:
//   - one element in a uint16_t (constexpr, so the transform constants are
//     computed by the compiler);
//   - 64 elements bitsliced in a GfVec: bit l of plane i is bit i of element l,
//     so one word operation acts on 64 elements at once ("McBits").
// Every function runs in time independent of the values: no branches or
// memory indices on them, no integer multiplications (which are not constant
// time on every ARM core).

#include <cstddef>
#include <cstdint>

#include "common/secret.h"
#include "oqs/mceliece460896/bits.h"
#include "oqs/mceliece460896/params.h"

namespace oqs::mceliece460896 {

using Gf = uint16_t;
inline constexpr Gf kGfMask = (1u << kM) - 1;

// --------------------------------------------------------------- one element

// Folds a product of up to 25 bits back below x^13.
constexpr Gf gf_reduce(uint32_t t) {
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t h = t >> kM;
    t = (t & kGfMask) ^ h ^ (h << 1) ^ (h << 3) ^ (h << 4);
  }
  return Gf(t);
}

constexpr Gf gf_mul(Gf a, Gf b) {
  uint32_t t = 0;
  for (int i = 0; i < kM; ++i) t ^= (uint32_t(a) << i) & (0u - ((uint32_t(b) >> i) & 1));
  return gf_reduce(t);
}

constexpr Gf gf_sq(Gf a) {
  uint32_t t = 0;
  for (int i = 0; i < kM; ++i) t |= ((uint32_t(a) >> i) & 1) << (2 * i);
  return gf_reduce(t);
}

// a^(2^13 - 2): the inverse of a non-zero element, 0 for 0.
constexpr Gf gf_inv(Gf a) {
  const Gf a3 = gf_mul(gf_sq(a), a);           // a^(2^2 - 1)
  const Gf a7 = gf_mul(gf_sq(a3), a);          // a^(2^3 - 1)
  Gf t = a7;
  for (int i = 0; i < 3; ++i) t = gf_sq(t);
  const Gf a63 = gf_mul(t, a7);                // a^(2^6 - 1)
  t = a63;
  for (int i = 0; i < 6; ++i) t = gf_sq(t);
  const Gf a4095 = gf_mul(t, a63);             // a^(2^12 - 1)
  return gf_sq(a4095);
}

// The 13-bit reversal: the transform below visits the field element
// bitrev13(i) at output position i.
constexpr Gf bitrev13(Gf a) {
  Gf r = 0;
  for (int i = 0; i < kM; ++i) r |= Gf(((a >> i) & 1) << (kM - 1 - i));
  return r;
}

// ------------------------------------------------------- 64 elements at once

struct GfVec {
  uint64_t p[kM];
};

// Every lane holds a.
constexpr GfVec vec_broadcast(Gf a) {
  GfVec v{};
  for (int i = 0; i < kM; ++i) v.p[i] = bit_mask(a, unsigned(i));
  return v;
}

// Lane l of v, as one element. l is a public position.
constexpr Gf vec_lane(const GfVec& v, unsigned l) {
  Gf a = 0;
  for (int i = 0; i < kM; ++i) a |= Gf(((v.p[i] >> l) & 1) << i);
  return a;
}

// Sets lane l of v to a (the lane must be zero before).
constexpr void vec_set_lane(GfVec& v, unsigned l, Gf a) {
  for (int i = 0; i < kM; ++i) v.p[i] |= uint64_t((a >> i) & 1) << l;
}

inline void vec_add(GfVec& out, const GfVec& a) {
  for (int i = 0; i < kM; ++i) out.p[i] ^= a.p[i];
}

// Lanes where the mask is clear become zero.
inline void vec_and(GfVec& out, uint64_t mask) {
  for (int i = 0; i < kM; ++i) out.p[i] &= mask;
}

// Lanes holding zero get a set bit.
inline uint64_t vec_zero_lanes(const GfVec& a) {
  uint64_t any = 0;
  for (int i = 0; i < kM; ++i) any |= a.p[i];
  return ~any;
}

// Folds a 25-plane product below x^13: x^i = x^(i-9) + x^(i-10) + x^(i-12) + x^(i-13).
inline void vec_reduce(uint64_t out[kM], uint64_t t[2 * kM - 1]) {
  for (int i = 2 * kM - 2; i >= kM; --i) {
    t[i - 9] ^= t[i];
    t[i - 10] ^= t[i];
    t[i - 12] ^= t[i];
    t[i - 13] ^= t[i];
  }
  for (int i = 0; i < kM; ++i) out[i] = t[i];
}

// out = a * b lane by lane; out may be a or b.
inline void vec_mul(GfVec& out, const GfVec& a, const GfVec& b) {
  uint64_t t[2 * kM - 1] = {};
  for (int i = 0; i < kM; ++i) {
    for (int j = 0; j < kM; ++j) t[i + j] ^= a.p[i] & b.p[j];
  }
  vec_reduce(out.p, t);
}

inline void vec_sq(GfVec& out, const GfVec& a) {
  uint64_t t[2 * kM - 1] = {};
  for (int i = 0; i < kM; ++i) t[2 * i] = a.p[i];
  vec_reduce(out.p, t);
}

// a^(2^13 - 2) lane by lane (the inverse; zero lanes stay zero).
inline void vec_inv(GfVec& out, const GfVec& a) {
  GfVec a3, a7, a63, t;
  vec_sq(t, a);
  vec_mul(a3, t, a);
  vec_sq(t, a3);
  vec_mul(a7, t, a);
  vec_sq(t, a7);
  vec_sq(t, t);
  vec_sq(t, t);
  vec_mul(a63, t, a7);
  vec_sq(t, a63);
  for (int i = 0; i < 5; ++i) vec_sq(t, t);
  vec_mul(t, t, a63);
  vec_sq(out, t);
  common::secure_wipe(&a3, sizeof a3);
  common::secure_wipe(&a7, sizeof a7);
  common::secure_wipe(&a63, sizeof a63);
  common::secure_wipe(&t, sizeof t);
}

}  // namespace oqs::mceliece460896
