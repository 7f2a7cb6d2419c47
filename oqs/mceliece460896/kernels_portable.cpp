/*
 * Builds the kernels portably and chooses between them and the AVX2 build at run time, so callers
 * use one function table whichever was picked.
 */
#include "oqs/mceliece460896/kernels.h"

#include "oqs/mceliece460896/bits.h"

namespace oqs::mceliece460896 {

#include "oqs/mceliece460896/kernels.inc"

// kernels_avx2.cpp: the AVX2 build, or nullptr when not compiled in.
const Kernels* avx2_build();

const Kernels& portable_kernels() {
  static constexpr Kernels k{"portable", sort_int32_impl, sort_uint64_impl, reduce_impl};
  return k;
}

const Kernels* avx2_kernels() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return nullptr;
#endif
  return avx2_build();
}

const Kernels& fastest_kernels() {
  // A function-local static: the CPU is probed on the first call only.
  static const Kernels* const chosen = avx2_kernels();
  return chosen != nullptr ? *chosen : portable_kernels();
}

}  // namespace oqs::mceliece460896
