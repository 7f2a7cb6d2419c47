#pragma once
// Multiplication in Z_m[x]/(x^256 + 1) for a power-of-two modulus m <= 2^13:
// Toom-Cook 4-way over two-level Karatsuba, all in 16-bit arithmetic.

#include <cstdint>
#include <span>

namespace varlow {

inline constexpr unsigned kN = 256;

// The multiplication's buffers; they live in the caller's heap scratch area.
struct MulScratch {
  uint16_t a_eval[7][64];  // the operands at the seven evaluation points
  uint16_t b_eval[7][64];
  uint16_t w[7][128];        // the seven 64 x 64 products (127 coefficients each)
  uint16_t product[2 * kN];  // the 511-coefficient product before folding
  // Karatsuba: sums of halves and middle products, level 1 (32) and level 2 (16).
  uint16_t sum_a32[32], sum_b32[32], mid64[64];
  uint16_t sum_a16[16], sum_b16[16], mid32[32];
};

// out = a * b mod (x^256 + 1, modulus), modulus 2^13 or 2^9 (any power of two
// up to 2^13 works). a and b need only be right modulo `modulus`; out gets
// values below it. out may not alias a or b.
void varlow_poly_mul(std::span<const uint16_t, kN> a, std::span<const uint16_t, kN> b,
                     std::span<uint16_t, kN> out, uint16_t modulus, MulScratch& scratch);

}  // namespace varlow
