// The columns of H are 1 / g(L_i) times the powers L_i^j, j < 96, each element
// written as 13 bits. With the support bitsliced (lane = column), plane k of
// the vector L^j / g(L) is directly word i / 64 of row 13 j + k.
//
// 1 / g is evaluated once at every field element with the additive FFT and
// carried through the sort that derives pi from the random values, so the
// permuted evaluation needs no secret memory index.
//
// A singular matrix usually shows only in its last columns, so the 1248 x 1248
// square part is reduced first on its own (a quarter of the words); only a
// systematic matrix is reduced in full (kernels.h).
#include "oqs/mceliece460896/public_key.h"

#include "oqs/mceliece460896/bits.h"

namespace oqs::mceliece460896 {

bool make_public_key(uint8_t* public_key, int16_t pi[kFieldSize], const Gf g[kT],
                     const uint32_t perm[kFieldSize], PublicKeyScratch& s, const Kernels& kernels) {
  // 1 / g at every field element, in the transform's order.
  s.goppa[0] = GfVec{};
  s.goppa[1] = GfVec{};
  for (unsigned i = 0; i < kT; ++i) vec_set_lane(s.goppa[i / 64], i % 64, g[i]);
  vec_set_lane(s.goppa[kT / 64], kT % 64, 1);
  fft(s.inverse, s.goppa);
  for (size_t v = 0; v < kFftVecs; ++v) vec_inv(s.inverse[v], s.inverse[v]);

  // Sort (perm_x, 1 / g(bitrev13(x)), x) by perm_x: position i then holds
  // x = pi_i and 1 / g(L_i).
  for (size_t x = 0; x < kFieldSize; ++x) {
    const uint64_t inv = vec_lane(s.inverse[x / 64], x % 64);
    s.order[x] = (uint64_t(perm[x]) << 31) | (inv << kM) | x;
  }
  kernels.sort_uint64(s.order, kFieldSize, 1, s.sort_scratch);
  uint64_t repeated = 0;
  for (size_t i = 1; i < kFieldSize; ++i) {
    repeated |= 1 ^ nonzero((s.order[i - 1] >> 31) ^ (s.order[i] >> 31));
  }
  if (declassify(repeated) != 0) return false;  // discarded seed, as in the reference

  for (size_t i = 0; i < kFieldSize; ++i) pi[i] = int16_t(s.order[i] & kGfMask);
  for (size_t v = 0; v < kN / 64; ++v) {
    s.support[v] = GfVec{};
    s.column[v] = GfVec{};
    for (unsigned l = 0; l < 64; ++l) {
      const uint64_t o = s.order[64 * v + l];
      vec_set_lane(s.support[v], l, bitrev13(Gf(o & kGfMask)));
      vec_set_lane(s.column[v], l, Gf((o >> kM) & kGfMask));
    }
  }

  for (size_t j = 0; j < kT; ++j) {
    for (size_t v = 0; v < kN / 64; ++v) {
      for (int k = 0; k < kM; ++k) s.matrix[(kM * j + k) * kMatrixWords + v] = s.column[v].p[k];
      vec_mul(s.column[v], s.column[v], s.support[v]);
    }
  }

  for (size_t r = 0; r < kRows; ++r) {
    for (size_t w = 0; w < kLeftWords; ++w) {
      s.left[r * kLeftWords + w] = s.matrix[r * kMatrixWords + w];
    }
  }
  if (!kernels.reduce(s.left, kLeftWords, kLeftWords, s.elimination)) return false;
  if (!kernels.reduce(s.matrix, kMatrixWords, kMatrixWords, s.elimination)) return false;

  // Row r of the key: columns 1248..4607, i.e. bytes 156..575 of the row.
  for (size_t r = 0; r < kRows; ++r) {
    const uint64_t* row = s.matrix + r * kMatrixWords;
    uint8_t* out = public_key + r * kPkRowBytes;
    const uint64_t first = row[kRows / 64] >> 32;
    for (int b = 0; b < 4; ++b) out[b] = uint8_t(first >> (8 * b));
    for (size_t w = kRows / 64 + 1; w < kMatrixWords; ++w) {
      store_le64(out + 4 + 8 * (w - kRows / 64 - 1), row[w]);
    }
  }
  return true;
}

}  // namespace oqs::mceliece460896
