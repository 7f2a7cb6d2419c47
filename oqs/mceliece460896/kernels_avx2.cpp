// The same kernels built for AVX2: on x86-64 this file is compiled with
// -mavx2. Nothing here runs before kernels_portable.cpp has checked the CPU.
#include "oqs/mceliece460896/kernels.h"

#include "oqs/mceliece460896/bits.h"

namespace oqs::mceliece460896 {

#if defined(__x86_64__) && defined(__AVX2__)

#include "oqs/mceliece460896/kernels.inc"

const Kernels* avx2_build() {
  static constexpr Kernels k{"avx2", sort_int32_impl, sort_uint64_impl, reduce_impl};
  return &k;
}

#else

const Kernels* avx2_build() { return nullptr; }

#endif

}  // namespace oqs::mceliece460896
