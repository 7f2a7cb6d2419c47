#pragma once
// Repeatable randomness for the post-quantum algorithms of a fuzz run (the
// McEliece encapsulation draws its error vector from OQS_randombytes), so that
// an input gives the same run every time it is replayed. Fuzz targets run on
// one thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/random.h"
#include "oqs/oqs.h"

namespace fuzz {

inline common::DeterministicRandom& oqs_random() {
  static common::DeterministicRandom random(0);
  return random;
}

inline void use_repeatable_oqs_random() {
  OQS_randombytes_custom_algorithm(
      [](uint8_t* out, size_t n) { oqs_random().fill(std::span<uint8_t>(out, n)); });
}

inline void reseed_oqs_random(uint64_t seed) {
  oqs_random() = common::DeterministicRandom(seed ^ 0x6f71735f72616e64);  // "oqs_rand"
}

}  // namespace fuzz
