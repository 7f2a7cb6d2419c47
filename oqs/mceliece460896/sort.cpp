// The bitonic sorter in the form whose comparators all point one way: each
// merge of two sorted runs of length k/2 first compares mirrored positions
// (i with k - 1 - i), which leaves the k/2 smallest values in the lower half
// and both halves bitonic, then half-cleaners at distance k/4, k/8, ..., 1
// sort the halves. The loops are plain so that compilers vectorize them.
#include "oqs/mceliece460896/sort.h"

namespace oqs::mceliece460896 {
namespace {

// Orders a <= b. The values are below half the type's range, so b - a cannot
// overflow and its sign says whether to swap.
inline void order(int32_t& a, int32_t& b) {
  const int32_t swap = (b - a) >> 31;
  const int32_t t = (a ^ b) & swap;
  a ^= t;
  b ^= t;
}

inline void order(uint64_t& a, uint64_t& b) {
  const uint64_t swap = uint64_t(int64_t(b - a) >> 63);
  const uint64_t t = (a ^ b) & swap;
  a ^= t;
  b ^= t;
}

template <class T>
void bitonic_sort(T* x, size_t n) {
  for (size_t k = 2; k <= n; k <<= 1) {
    for (size_t b = 0; b < n; b += k) {
      T* lo = x + b;
      T* hi = x + b + k - 1;
      for (size_t i = 0; i < k / 2; ++i) order(lo[i], *(hi - i));
    }
    for (size_t j = k / 4; j > 0; j >>= 1) {
      for (size_t b = 0; b < n; b += 2 * j) {
        T* lo = x + b;
        T* hi = x + b + j;
        for (size_t i = 0; i < j; ++i) order(lo[i], hi[i]);
      }
    }
  }
}

}  // namespace

void sort_int32(int32_t* x, size_t n) { bitonic_sort(x, n); }
void sort_uint64(uint64_t* x, size_t n) { bitonic_sort(x, n); }

}  // namespace oqs::mceliece460896
