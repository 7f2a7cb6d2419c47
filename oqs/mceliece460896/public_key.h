#pragma once
// The public key of key generation: the systematic form of the binary
// parity-check matrix of the Goppa code. Internal to the McEliece
// implementation.

#include <cstdint>

#include "oqs/mceliece460896/fft.h"
#include "oqs/mceliece460896/kernels.h"

namespace oqs::mceliece460896 {

inline constexpr size_t kMatrixWords = kN / 64;  // 72 words per row
inline constexpr size_t kLeftWords = 20;         // words holding columns 0..1247

// Working memory for make_public_key (about 1 MB), wiped by the caller.
struct PublicKeyScratch {
  GfVec goppa[2];
  GfVec inverse[kFftVecs];
  uint64_t order[kFieldSize];
  uint64_t sort_scratch[kFieldSize];
  GfVec support[kN / 64];
  GfVec column[kN / 64];
  uint64_t left[kRows * kLeftWords];
  uint64_t matrix[kRows * kMatrixWords];
  EliminationScratch elimination;
};

// From the Goppa polynomial g (96 low coefficients of a monic polynomial) and
// the 8192 random 32-bit values of the support permutation: pi is the order
// that sorts the values, the support is L_i = bitrev13(pi_i) for i < n, and
// public_key receives the 1248 rows of 420 bytes that follow the identity in
// the reduced echelon form of H = (L_i^j / g(L_i)) expanded over GF(2).
// False when two values repeat or the first 1248 columns of H are singular:
// the submission then draws a new seed. Constant time in the inputs apart
// from that outcome.
[[nodiscard]] bool make_public_key(uint8_t* public_key, int16_t pi[kFieldSize], const Gf g[kT],
                                   const uint32_t perm[kFieldSize], PublicKeyScratch& s,
                                   const Kernels& kernels);

}  // namespace oqs::mceliece460896
