#pragma once
// Classic McEliece 460896: m = 13, n = 4608, t = 96 (the submission's parameter
// set of that name), and the sizes that follow from them. Internal to the
// McEliece implementation.

#include <cstddef>

namespace oqs::mceliece460896 {

inline constexpr int kM = 13;                  // field GF(2^13)
inline constexpr size_t kN = 4608;             // code length
inline constexpr size_t kT = 96;               // errors corrected
inline constexpr size_t kFieldSize = size_t(1) << kM;  // 8192 support candidates
inline constexpr size_t kRows = kT * kM;       // 1248 parity-check rows
inline constexpr size_t kCols = kN - kRows;    // 3360 public-key columns

inline constexpr size_t kErrorBytes = kN / 8;                  // 576: e, and s
inline constexpr size_t kSyndromeBytes = kRows / 8;            // 156: C0
inline constexpr size_t kConfirmBytes = 32;                    // C1
inline constexpr size_t kGoppaBytes = 2 * kT;                  // 192: g, 2 bytes per coefficient
inline constexpr size_t kNetworkLayers = 2 * kM - 1;           // 25 Benes layers
inline constexpr size_t kLayerBytes = kFieldSize / 2 / 8;      // 512: one bit per switch
inline constexpr size_t kControlBytes = kNetworkLayers * kLayerBytes;  // 12800
inline constexpr size_t kPkRowBytes = kCols / 8;               // 420

static_assert(kRows % 8 == 0 && kCols % 8 == 0);
static_assert(kControlBytes == 12800);

}  // namespace oqs::mceliece460896
