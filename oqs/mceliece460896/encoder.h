#pragma once
// Niederreiter encryption with the public key. Internal to the McEliece
// implementation.

#include <cstdint>

#include "common/random.h"
#include "oqs/mceliece460896/params.h"

namespace oqs::mceliece460896 {

// A uniformly random error vector of weight t, drawn as the submission's
// reference draws it (384 random bytes per attempt), so that the same random
// bytes give the same vector.
void fixed_weight_vector(uint8_t e[kErrorBytes], common::RandomSource& random);

// c0 = H e for H = (I | T), T being the public key's 1248 rows of 420 bytes.
void syndrome(uint8_t c0[kSyndromeBytes], const uint8_t* public_key, const uint8_t e[kErrorBytes]);

}  // namespace oqs::mceliece460896
