#pragma once
// Arithmetic modulo q = 3329 on int16_t coefficients: Montgomery (R = 2^16)
// and Barrett reduction. Internal to Kyber768.

#include <array>
#include <cstdint>

namespace oqs::kyber768 {

inline constexpr unsigned kN = 256;
inline constexpr unsigned kK = 3;
inline constexpr int16_t kQ = 3329;
inline constexpr int16_t kQInvMont = -3327;  // q^-1 mod 2^16, as a signed value
static_assert(uint16_t(int32_t(kQ) * kQInvMont) == 1);

using Poly = std::array<int16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// a * R^-1 mod q, in (-q, q), for |a| < q * 2^15.
inline int16_t montgomery_reduce(int32_t a) {
  const int16_t t = int16_t(int32_t(int16_t(a)) * kQInvMont);
  return int16_t((a - int32_t(t) * kQ) >> 16);
}

// a * b * R^-1 mod q.
inline int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(int32_t(a) * b); }

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline int16_t barrett_reduce(int16_t a) {
  constexpr int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const int16_t t = int16_t((kV * a + (1 << 25)) >> 26);
  return int16_t(a - t * kQ);
}

// The representative of a mod q in [0, q).
inline int16_t canonical(int16_t a) {
  const int16_t r = barrett_reduce(a);
  return int16_t(r + ((r >> 15) & kQ));
}

}  // namespace oqs::kyber768
