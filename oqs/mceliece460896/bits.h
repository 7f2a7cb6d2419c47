#pragma once
// Word operations whose time does not depend on the values. Internal to the
// McEliece implementation.

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef OQS_MCELIECE_CT_CHECK
#include <valgrind/memcheck.h>
#endif

namespace oqs::mceliece460896 {

// Marks a value computed from secret data as public, at the few places where
// the algorithm reveals it on purpose (an attempt that is then thrown away).
// A no-op, except in the constant-time check build (scripts/ct-check), where
// it tells valgrind's memcheck that the value may steer a branch.
// Always inlined: the AVX2 build of kernels.inc uses it too, and no shared
// out-of-line copy may be compiled for AVX2.
#ifdef OQS_MCELIECE_CT_CHECK
template <class T>
[[gnu::always_inline]] inline T declassify(T v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
  return v;
}
#else
template <class T>
[[gnu::always_inline]] constexpr T declassify(T v) {
  return v;
}
#endif

// All-ones when bit i of v is set, else zero.
constexpr uint64_t bit_mask(uint64_t v, unsigned i) { return 0 - ((v >> i) & 1); }

// 1 when w is non-zero, else 0.
constexpr uint64_t nonzero(uint64_t w) { return (w | (0 - w)) >> 63; }

constexpr uint64_t parity64(uint64_t w) {
  w ^= w >> 32;
  w ^= w >> 16;
  w ^= w >> 8;
  w ^= w >> 4;
  w ^= w >> 2;
  w ^= w >> 1;
  return w & 1;
}

// Written out: the compiler's fallback for a missing popcount instruction may
// look bytes up in a table.
constexpr uint64_t popcount64(uint64_t w) {
  w -= (w >> 1) & 0x5555555555555555ull;
  w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
  w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  w += w >> 8;
  w += w >> 16;
  w += w >> 32;
  return w & 0x7F;
}

// Little-endian loads and stores on byte strings of any alignment.
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = ((v & 0x00000000FFFFFFFFull) << 32) | (v >> 32);
    v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
    v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
  }
  return v;
}
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace oqs::mceliece460896
