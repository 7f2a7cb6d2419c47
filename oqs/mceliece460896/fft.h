#pragma once
// The additive FFT of Gao and Mateer over the whole of GF(2^13), bitsliced as
// in Bernstein, Chou and Schwabe's "McBits" and Chou's "McBits revisited",
// and its transpose. Internal to the McEliece implementation.
//
// Output position x (lane x % 64 of vector x / 64) belongs to the field
// element bitrev13(x); the Benes network of the secret key maps these
// positions to the code's support order.

#include <cstddef>

#include "oqs/mceliece460896/gf.h"

namespace oqs::mceliece460896 {

inline constexpr size_t kFftVecs = kFieldSize / 64;  // 128

// f has its coefficients in lanes 0..127 of coeffs[0], coeffs[1] (degree < 128).
// out[x] = f(bitrev13(x)) for every x.
void fft(GfVec out[kFftVecs], const GfVec coeffs[2]);

// The transposed map: sums[j] = sum over all x of in[x] * bitrev13(x)^j for
// j < 256, in lane j % 64 of sums[j / 64]. in is used as scratch.
void fft_transposed(GfVec sums[4], GfVec in[kFftVecs]);

}  // namespace oqs::mceliece460896
