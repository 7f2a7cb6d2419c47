// Strides of 64 and more pair whole words; smaller strides pair bits inside a
// word, whose 32 control bits are spread to the lower position of each pair.
#include "oqs/mceliece460896/benes.h"

#include "oqs/mceliece460896/bits.h"

namespace oqs::mceliece460896 {
namespace {

// Places the 32 control bits c (index j) at the positions "j with a zero bit
// inserted at bit k" of a 64-bit word, by moving every index bit i >= k one
// place up, highest first.
uint64_t spread_controls(uint32_t c, unsigned k) {
  constexpr uint64_t kBitSet[5] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull,
                                   0xF0F0F0F0F0F0F0F0ull, 0xFF00FF00FF00FF00ull,
                                   0xFFFF0000FFFF0000ull};
  uint64_t x = c;
  for (int i = 4; i >= int(k); --i) {
    x = (x & ~kBitSet[i]) | ((x & kBitSet[i]) << (1u << i));
  }
  return x;
}

void apply_layer(std::span<BitVec> vectors, const uint8_t* bits, unsigned k) {
  if (k >= 6) {
    const size_t s = size_t(1) << (k - 6);  // word distance
    for (size_t w = 0; w < kBitVecWords; ++w) {
      if (w & s) continue;  // the upper word of a pair (public)
      const size_t index = ((w >> (k - 5)) << (k - 6)) | (w & (s - 1));
      const uint64_t c = load_le64(bits + 8 * index);
      for (BitVec& v : vectors) {
        const uint64_t d = (v[w] ^ v[w + s]) & c;
        v[w] ^= d;
        v[w + s] ^= d;
      }
    }
  } else {
    const unsigned s = 1u << k;
    for (size_t w = 0; w < kBitVecWords; ++w) {
      const uint64_t c = spread_controls(load_le32(bits + 4 * w), k);
      for (BitVec& v : vectors) {
        const uint64_t d = (v[w] ^ (v[w] >> s)) & c;
        v[w] ^= d ^ (d << s);
      }
    }
  }
}

}  // namespace

void benes_apply(std::span<BitVec> vectors, const uint8_t* cond, bool inverse) {
  for (unsigned i = 0; i < kNetworkLayers; ++i) {
    const unsigned layer = inverse ? unsigned(kNetworkLayers) - 1 - i : i;
    const unsigned k = layer < unsigned(kM) ? layer : unsigned(2 * kM - 2) - layer;
    apply_layer(vectors, cond + kLayerBytes * layer, k);
  }
}

}  // namespace oqs::mceliece460896
