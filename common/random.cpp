/*
 * Turns a stream of random bytes into integers, with the bytes coming from the kernel or from a
 * seeded 64-bit mixer behind the same virtual fill. Bounded draws build on next_u32, which
 * assembles its word little-endian by shifts.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace common {

uint32_t RandomSource::next_u32() {
  uint8_t b[4];
  fill(b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t RandomSource::next_u64() { return uint64_t(next_u32()) << 32 | next_u32(); }

uint32_t RandomSource::uniform(uint32_t bound) {
  if (bound <= 1) return 0;
  // Draws below this are rejected so that each remainder is equally likely: for bound 10 it is 6,
  // leaving 4294967290 values, 429496729 per remainder.
  const uint32_t limit = uint32_t(-bound) % bound;  // 2^32 mod bound
  for (;;) {
    uint32_t r = next_u32();
    if (r >= limit) return r % bound;
  }
}

void system_random_fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("getrandom failed: no secure randomness available\n", stderr);
      std::abort();
    }
    done += size_t(n);
  }
}

void SystemRandom::fill(std::span<uint8_t> out) { system_random_fill(out); }

SystemRandom& SystemRandom::instance() {
  static SystemRandom r;
  return r;
}

void DeterministicRandom::fill(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size();) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Bytes left over from the last word are dropped, so two 4-byte fills differ from one 8-byte
    // fill.
    for (int k = 0; k < 8 && i < out.size(); ++k, ++i) out[i] = uint8_t(z >> (8 * k));
  }
}

}  // namespace common
