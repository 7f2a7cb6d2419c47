#pragma once
// The control bits of the Benes network for a permutation of the 8192 field
// positions, in the layout of the Classic McEliece secret key (see benes.h).
// Internal to the McEliece implementation.

#include <cstdint>

#include "oqs/mceliece460896/kernels.h"

namespace oqs::mceliece460896 {

// Working memory for control_bits, wiped by the caller with the rest of key
// generation's state.
struct ControlBitsScratch {
  int32_t pi[kFieldSize];
  int32_t sort[kFieldSize];
  int32_t sort_scratch[kFieldSize];
  int32_t p[kFieldSize];
  int32_t c[kFieldSize];
  int32_t c_next[kFieldSize];
  int32_t pinv[kFieldSize];
};

// pi is a permutation of 0..8191; out receives 12800 bytes. Constant time in pi.
void control_bits(uint8_t out[kControlBytes], const int16_t pi[kFieldSize],
                  ControlBitsScratch& scratch, const Kernels& kernels);

}  // namespace oqs::mceliece460896
