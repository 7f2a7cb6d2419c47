#pragma once
// Key generation from a 32-byte seed. Internal to the McEliece implementation.

#include <cstdint>

#include "oqs/mceliece460896/kernels.h"

namespace oqs::mceliece460896 {

inline constexpr size_t kSeedBytes = 32;

// The submission's seeded key generation: SHAKE256(64 || seed) expands to
// s, the support values, the field element whose minimal polynomial is g, and
// the next seed, until a seed gives an irreducible g of degree t and a
// systematic matrix. Writes the 1248 x 420-byte public key and the secret key
// s || g || control bits. Constant time in the secrets; how many seeds were
// discarded is the only thing the time reveals.
void generate_key_pair(uint8_t* public_key, uint8_t* secret_key, const uint8_t seed[kSeedBytes],
                       const Kernels& kernels = fastest_kernels());

}  // namespace oqs::mceliece460896
