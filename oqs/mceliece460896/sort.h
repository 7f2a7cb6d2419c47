#pragma once
// Sorting with a fixed network of compare-exchange steps (Batcher's bitonic
// sorter), so that the memory accesses and the instructions run do not depend
// on the values. Key generation sorts secret data with these. Internal to the
// McEliece implementation.

#include <cstddef>
#include <cstdint>

namespace oqs::mceliece460896 {

// Ascending. n is a power of two; every value is in [0, 2^31).
void sort_int32(int32_t* x, size_t n);
// Ascending. n is a power of two; every value is below 2^63.
void sort_uint64(uint64_t* x, size_t n);

}  // namespace oqs::mceliece460896
