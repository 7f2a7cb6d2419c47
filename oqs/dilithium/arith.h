#pragma once
// Arithmetic modulo q = 8380417 on int32_t coefficients (Montgomery with
// R = 2^32, lazy reduction) and the rounding functions of Dilithium:
// Power2Round, Decompose, MakeHint and UseHint. Internal to Dilithium.

#include <array>
#include <cstdint>

namespace oqs::dilithium {

inline constexpr unsigned kN = 256;
inline constexpr int32_t kQ = 8380417;       // 2^23 - 2^13 + 1
inline constexpr unsigned kD = 13;           // bits dropped from t
inline constexpr uint32_t kQInv = 58728449;  // q^-1 mod 2^32
static_assert(uint32_t(kQ) * kQInv == 1);
inline constexpr int32_t kGamma2Low = (kQ - 1) / 88;   // Dilithium2
inline constexpr int32_t kGamma2High = (kQ - 1) / 32;  // Dilithium3 and 5

using Poly = std::array<int32_t, kN>;

// a * 2^-32 mod q, in (-q, q), for |a| < q * 2^31.
inline int32_t montgomery_reduce(int64_t a) {
  const int32_t t = int32_t(uint32_t(uint64_t(a)) * kQInv);
  return int32_t((a - int64_t(t) * kQ) >> 32);
}

// A representative of a mod q in [-6283008, 6283008], for a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// a + q when a is negative.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }

// The standard representative in [0, q) of any a that reduce32 accepts.
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

// Power2Round for r in [0, q): r = r1 * 2^d + r0 with r0 in (-2^(d-1), 2^(d-1)].
inline int32_t power2round(int32_t r, int32_t& r0) {
  const int32_t r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  r0 = r - (r1 << kD);
  return r1;
}

// Decompose for r in [0, q): r = r1 * 2 gamma2 + r0 with r0 in (-gamma2, gamma2],
// except that r - r0 = q - 1 gives r1 = 0 and r0 - 1. Branch-free (w is secret
// while signing); the divisor is a constant so that no division is emitted.
template <int32_t Gamma2>
inline int32_t decompose(int32_t r, int32_t& r0) {
  int32_t low = r % (2 * Gamma2);
  low -= ((Gamma2 - low) >> 31) & (2 * Gamma2);  // into (-gamma2, gamma2]
  int32_t high = (r - low) / (2 * Gamma2);
  const int32_t wrap = -int32_t(r - low == kQ - 1);  // all ones at the top
  high &= ~wrap;
  r0 = low + wrap;
  return high;
}

// MakeHint on the low part: 1 when adding the (small) change moved the high
// bits, given a0 = the low part of w - c s2 + c t0 and its high part a1.
template <int32_t Gamma2>
inline int32_t make_hint(int32_t a0, int32_t a1) {
  return int32_t(a0 > Gamma2 || a0 < -Gamma2 || (a0 == -Gamma2 && a1 != 0));
}

// UseHint for r in [0, q): the high part, moved by one (modulo the number of
// high parts) towards the side of the low part when the hint is set.
template <int32_t Gamma2>
inline int32_t use_hint(int32_t r, int32_t hint) {
  constexpr int32_t kParts = (kQ - 1) / (2 * Gamma2);  // 44 or 16
  int32_t r0 = 0;
  const int32_t r1 = decompose<Gamma2>(r, r0);
  if (hint == 0) return r1;
  return r0 > 0 ? (r1 + 1) % kParts : (r1 - 1 + kParts) % kParts;
}

}  // namespace oqs::dilithium
