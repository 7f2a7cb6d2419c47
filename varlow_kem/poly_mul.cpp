#include "varlow_kem/poly_mul.h"

#include <cstring>

namespace varlow {
namespace {

// Everything is modulo 2^16. Products go through uint32_t so that two uint16_t
// never meet in signed int arithmetic (which could overflow).
inline uint16_t mul16(uint32_t a, uint32_t b) { return uint16_t(a * b); }

// r[0..30] = a[0..15] * b[0..15]
void schoolbook16(const uint16_t* a, const uint16_t* b, uint16_t* r) {
  uint32_t acc[31] = {};
  for (unsigned i = 0; i < 16; ++i) {
    const uint32_t ai = a[i];
    for (unsigned j = 0; j < 16; ++j) acc[i + j] += ai * b[j];
  }
  for (unsigned i = 0; i < 31; ++i) r[i] = uint16_t(acc[i]);
}

// r[0..62] = a[0..31] * b[0..31]: one Karatsuba step over 16-coefficient halves.
void karatsuba32(const uint16_t* a, const uint16_t* b, uint16_t* r, MulScratch& s) {
  uint16_t* sa = s.sum_a16;
  uint16_t* sb = s.sum_b16;
  uint16_t* mid = s.mid32;
  for (unsigned i = 0; i < 16; ++i) {
    sa[i] = uint16_t(a[i] + a[i + 16]);
    sb[i] = uint16_t(b[i] + b[i + 16]);
  }
  schoolbook16(a, b, r);                 // low half  -> r[0..30]
  r[31] = 0;
  schoolbook16(a + 16, b + 16, r + 32);  // high half -> r[32..62]
  schoolbook16(sa, sb, mid);
  for (unsigned i = 0; i < 31; ++i) mid[i] = uint16_t(mid[i] - r[i] - r[i + 32]);
  for (unsigned i = 0; i < 31; ++i) r[i + 16] = uint16_t(r[i + 16] + mid[i]);
}

// r[0..126] = a[0..63] * b[0..63]: Karatsuba over 32-coefficient halves.
void karatsuba64(const uint16_t* a, const uint16_t* b, uint16_t* r, MulScratch& s) {
  uint16_t* sa = s.sum_a32;
  uint16_t* sb = s.sum_b32;
  uint16_t* mid = s.mid64;
  for (unsigned i = 0; i < 32; ++i) {
    sa[i] = uint16_t(a[i] + a[i + 32]);
    sb[i] = uint16_t(b[i] + b[i + 32]);
  }
  karatsuba32(a, b, r, s);                 // low half  -> r[0..62]
  r[63] = 0;
  karatsuba32(a + 32, b + 32, r + 64, s);  // high half -> r[64..126]
  karatsuba32(sa, sb, mid, s);
  for (unsigned i = 0; i < 63; ++i) mid[i] = uint16_t(mid[i] - r[i] - r[i + 64]);
  for (unsigned i = 0; i < 63; ++i) r[i + 32] = uint16_t(r[i + 32] + mid[i]);
}

// The operand's four 64-coefficient limbs X0..X3 at 0, infinity, 1, -1,
// 8 * X(1/2), 8 * X(-1/2) and 2, in that order.
void evaluate(const uint16_t* x, uint16_t (*e)[64]) {
  for (unsigned j = 0; j < 64; ++j) {
    const uint32_t x0 = x[j], x1 = x[j + 64], x2 = x[j + 128], x3 = x[j + 192];
    const uint32_t even = x0 + x2, odd = x1 + x3;
    const uint32_t even_h = 8 * x0 + 2 * x2, odd_h = 4 * x1 + x3;
    e[0][j] = uint16_t(x0);
    e[1][j] = uint16_t(x3);
    e[2][j] = uint16_t(even + odd);
    e[3][j] = uint16_t(even - odd);
    e[4][j] = uint16_t(even_h + odd_h);
    e[5][j] = uint16_t(even_h - odd_h);
    e[6][j] = uint16_t(x0 + 2 * x1 + 4 * x2 + 8 * x3);
  }
}

// Inverses of 3, 9 and 15 modulo 2^16.
constexpr uint16_t kInv3 = 43691, kInv9 = 36409, kInv15 = 61167;
static_assert(uint16_t(3u * kInv3) == 1 && uint16_t(9u * kInv9) == 1 &&
              uint16_t(15u * kInv15) == 1);

// Recovers the product's seven limbs c0..c6 from the point values (in the
// order of `evaluate`) and adds limb k at offset 64k. Divisions by 2^k shift
// out known-zero bits and cost precision at the top; every limb stays right
// modulo at least 2^13, which is why the modulus may not exceed 2^13.
void interpolate(const uint16_t (*w)[128], uint16_t* product) {
  for (unsigned i = 0; i < 127; ++i) {
    const uint16_t w0 = w[0][i], winf = w[1][i], w1 = w[2][i], wm1 = w[3][i];
    const uint16_t wh = w[4][i], wmh = w[5][i], w2 = w[6][i];
    const uint16_t c0 = w0, c6 = winf;
    // Even limbs: X = c2 + c4 (mod 2^15), P = 4 c2 + c4 (mod 2^13).
    const uint16_t x = uint16_t(uint16_t(uint16_t(w1 + wm1) >> 1) - c0 - c6);
    const uint16_t p = uint16_t(uint16_t(wh + wmh - 128u * c0 - 2u * c6) >> 3);
    const uint16_t c2 = mul16(uint16_t(p - x), kInv3);
    const uint16_t c4 = uint16_t(x - c2);
    // Odd limbs: O = c1 + c3 + c5, Z = 16 c1 + 4 c3 + c5, V = c1 + 4 c3 + 16 c5.
    const uint16_t o = uint16_t(uint16_t(w1 - wm1) >> 1);
    const uint16_t z = uint16_t(uint16_t(wh - wmh) >> 2);
    const uint16_t v =
        uint16_t(uint16_t(w2 - c0 - 4u * c2 - 16u * c4 - 64u * c6) >> 1);
    const uint16_t c3 = mul16(uint16_t(17u * o - z - v), kInv9);
    const uint16_t c5 = mul16(uint16_t(v - o - 3u * c3), kInv15);
    const uint16_t c1 = uint16_t(o - c3 - c5);
    product[i] = uint16_t(product[i] + c0);
    product[i + 64] = uint16_t(product[i + 64] + c1);
    product[i + 128] = uint16_t(product[i + 128] + c2);
    product[i + 192] = uint16_t(product[i + 192] + c3);
    product[i + 256] = uint16_t(product[i + 256] + c4);
    product[i + 320] = uint16_t(product[i + 320] + c5);
    product[i + 384] = uint16_t(product[i + 384] + c6);
  }
}

}  // namespace

void varlow_poly_mul(std::span<const uint16_t, kN> a, std::span<const uint16_t, kN> b,
                     std::span<uint16_t, kN> out, uint16_t modulus, MulScratch& s) {
  evaluate(a.data(), s.a_eval);
  evaluate(b.data(), s.b_eval);
  for (unsigned k = 0; k < 7; ++k) karatsuba64(s.a_eval[k], s.b_eval[k], s.w[k], s);
  std::memset(s.product, 0, sizeof(s.product));
  interpolate(s.w, s.product);
  // x^256 = -1: fold the upper half back negatively.
  const uint16_t mask = uint16_t(modulus - 1);
  for (unsigned i = 0; i < kN; ++i) out[i] = uint16_t(s.product[i] - s.product[i + kN]) & mask;
}

}  // namespace varlow
