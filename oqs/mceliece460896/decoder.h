#pragma once
// Niederreiter decoding with the secret Goppa code. Internal to the McEliece
// implementation.

#include <cstdint>

#include "oqs/mceliece460896/gf.h"

namespace oqs::mceliece460896 {

// Finds the error vector e of weight t whose syndrome under the systematic
// parity-check matrix is c0. goppa: the 96 low coefficients of the monic
// Goppa polynomial (2 bytes each, little-endian); cond: the Benes control
// bits. Returns all-ones when such an e exists (it is then unique and in e),
// zero when not (e then holds no meaning). Constant time in all inputs.
[[nodiscard]] uint64_t decode(uint8_t e[kErrorBytes], const uint8_t goppa[kGoppaBytes],
                              const uint8_t cond[kControlBytes], const uint8_t c0[kSyndromeBytes]);

// The error locator from the 2t syndromes s_j (lane j % 64 of syn[j / 64]):
// lane i of locator holds coefficient i of x^t C(1/x), where C is the
// connection polynomial Berlekamp-Massey finds; its roots are the error
// positions. Exposed for tests.
void berlekamp_massey(GfVec locator[2], const GfVec syn[3]);

}  // namespace oqs::mceliece460896
