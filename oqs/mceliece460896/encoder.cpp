#include "oqs/mceliece460896/encoder.h"

#include "common/secret.h"
#include "oqs/mceliece460896/bits.h"
#include "oqs/mceliece460896/gf.h"

namespace oqs::mceliece460896 {
namespace {

constexpr size_t kErrorWords = kN / 64;  // 72
constexpr size_t kDraws = 2 * kT;        // 16-bit values per attempt

struct Attempt {
  uint8_t bytes[2 * kDraws];
  uint16_t index[kT];
  uint64_t bit[kT];
  uint64_t words[kErrorWords];
  ~Attempt() { common::secure_wipe(this, sizeof *this); }
};

}  // namespace

void fixed_weight_vector(uint8_t e[kErrorBytes], common::RandomSource& random) {
  Attempt a;
  for (;;) {
    random.fill(a.bytes);
    // The first t values below n, in order. Which of the draws are in range
    // says nothing about the values kept (each is uniform below n whatever the
    // pattern), so this branch and the write position may depend on it, as in
    // the reference.
    size_t count = 0;
    for (size_t i = 0; i < kDraws && count < kT; ++i) {
      const uint16_t v = uint16_t((a.bytes[2 * i] | a.bytes[2 * i + 1] << 8) & kGfMask);
      if (declassify(v < kN)) a.index[count++] = v;
    }
    if (count < kT) continue;

    // Set the t bits without indexing memory by a secret position.
    for (size_t j = 0; j < kT; ++j) {
      const uint32_t low = uint32_t(1) << (a.index[j] & 31);
      const uint64_t upper = 0 - uint64_t((a.index[j] >> 5) & 1);
      a.bit[j] = ((uint64_t(low) << 32) & upper) | (uint64_t(low) & ~upper);
    }
    uint64_t weight = 0;
    for (size_t w = 0; w < kErrorWords; ++w) {
      uint64_t word = 0;
      for (size_t j = 0; j < kT; ++j) {
        const uint64_t other_word = nonzero(uint64_t(a.index[j] >> 6) ^ w);
        word |= a.bit[j] & (other_word - 1);
      }
      a.words[w] = word;
      weight += popcount64(word);
    }
    // A repeated position shows as a smaller weight; such a draw is thrown
    // away whole, so only that fact is revealed.
    if (declassify(weight) == kT) break;
  }
  for (size_t w = 0; w < kErrorWords; ++w) store_le64(e + 8 * w, a.words[w]);
}

void syndrome(uint8_t c0[kSyndromeBytes], const uint8_t* public_key, const uint8_t e[kErrorBytes]) {
  // The part of e the public key's columns multiply: bytes 156..575.
  constexpr size_t kFullWords = kPkRowBytes / 8;  // 52, then 4 bytes
  uint64_t tail[kFullWords + 1];
  for (size_t w = 0; w < kFullWords; ++w) tail[w] = load_le64(e + kSyndromeBytes + 8 * w);
  tail[kFullWords] = load_le32(e + kSyndromeBytes + 8 * kFullWords);

  for (size_t i = 0; i < kSyndromeBytes; ++i) c0[i] = e[i];
  const uint8_t* row = public_key;
  for (size_t i = 0; i < kRows; ++i, row += kPkRowBytes) {
    uint64_t acc = load_le32(row + 8 * kFullWords) & tail[kFullWords];
    for (size_t w = 0; w < kFullWords; ++w) acc ^= load_le64(row + 8 * w) & tail[w];
    c0[i / 8] ^= uint8_t(parity64(acc) << (i % 8));
  }
  common::secure_wipe(tail, sizeof tail);
}

}  // namespace oqs::mceliece460896
