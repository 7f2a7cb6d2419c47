#pragma once
// Word operations whose time does not depend on the values. Internal to the
// McEliece implementation.

#include <bit>
#include <cstdint>
#include <cstring>

namespace oqs::mceliece460896 {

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
