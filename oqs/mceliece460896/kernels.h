#pragma once
// The word-crunching loops of key generation (the sorting network and the
// elimination), compiled twice from one source (kernels.inc): portably, and on
// x86-64 also for AVX2, which the caller picks at run time. Both give the same
// results. Internal to the McEliece implementation.

#include <cstddef>
#include <cstdint>

#include "oqs/mceliece460896/params.h"

namespace oqs::mceliece460896 {

inline constexpr size_t kPanel = 8;  // pivots handled per pass over the matrix

// Working memory of `reduce` (wiped by the caller with the rest of key
// generation's state).
struct EliminationScratch {
  uint64_t panel[kRows];     // the word holding the current pivot columns
  uint64_t selected[kRows];  // bit i: the row was added into pivot row i
  uint64_t cleared[kRows];   // bit i: pivot i was added into the row
  uint64_t gathered[kPanel][kN / 64];
  uint64_t pivot[kPanel][kN / 64];
};

struct Kernels {
  const char* name;
  // Sorts cols interleaved columns (element r of column s at x[r * cols + s])
  // of rows elements each, with a fixed network of compare-exchange steps:
  // bitonic, so the memory accesses and instructions do not depend on the
  // values. rows and cols are powers of two; scratch holds rows * cols
  // elements. int32 values are in [0, 2^31), uint64 values below 2^63.
  void (*sort_int32)(int32_t* x, size_t rows, size_t cols, int32_t* scratch);
  void (*sort_uint64)(uint64_t* x, size_t rows, size_t cols, uint64_t* scratch);
  // Reduces the 1248 rows of `words` words (row r at m + r * stride) to the
  // identity in columns 0..1247 (reduced echelon form); false, with the rows
  // left in some intermediate state, when those columns are singular.
  // Constant time apart from where a singular matrix fails.
  bool (*reduce)(uint64_t* m, size_t stride, size_t words, EliminationScratch& s);
};

const Kernels& portable_kernels();
// The AVX2 build, or nullptr when it is not compiled in or the CPU lacks AVX2.
const Kernels* avx2_kernels();
// AVX2 when available, else portable.
const Kernels& fastest_kernels();

}  // namespace oqs::mceliece460896
