#pragma once
// The Benes network of the secret key, applied to bit vectors over all 8192
// field positions. Internal to the McEliece implementation.
//
// The network has 2m - 1 = 25 layers; layer L swaps positions a and a + 2^k
// (k = L for L <= 12, else 24 - L) for every a with bit k clear, when control
// bit "a with bit k removed" of that layer is set. Run forward on positions
// 0..8191 it yields the permutation pi the control bits were made for:
// out[i] = in[pi[i]]. Run backward it yields the inverse: out[pi[i]] = in[i].

#include <array>
#include <cstdint>
#include <span>

#include "oqs/mceliece460896/params.h"

namespace oqs::mceliece460896 {

inline constexpr size_t kBitVecWords = kFieldSize / 64;  // 128
using BitVec = std::array<uint64_t, kBitVecWords>;

// Permutes every vector by the same network (cond: 25 layers of 512 bytes).
// Constant time in the control bits and the vectors.
void benes_apply(std::span<BitVec> vectors, const uint8_t* cond, bool inverse);

}  // namespace oqs::mceliece460896
