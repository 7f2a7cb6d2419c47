#pragma once
// The plain quadratic product in Z_m[x]/(x^256 + 1), as the reference the fast
// multiplication is checked against.

#include <array>
#include <cstdint>

namespace varlow::testing {

inline std::array<uint16_t, 256> schoolbook_negacyclic(const std::array<uint16_t, 256>& a,
                                                       const std::array<uint16_t, 256>& b,
                                                       uint32_t modulus) {
  std::array<uint32_t, 256> acc{};
  for (unsigned i = 0; i < 256; ++i) {
    for (unsigned j = 0; j < 256; ++j) {
      const uint32_t p = (a[i] % modulus) * (b[j] % modulus) % modulus;
      const unsigned k = (i + j) % 256;
      acc[k] = i + j < 256 ? (acc[k] + p) % modulus : (acc[k] + modulus - p) % modulus;
    }
  }
  std::array<uint16_t, 256> r{};
  for (unsigned k = 0; k < 256; ++k) r[k] = uint16_t(acc[k]);
  return r;
}

}  // namespace varlow::testing
