#pragma once
// Randomness as the rest of the code sees it: passed in, so tests can make it
// repeatable.

#include <cstdint>
#include <span>

namespace common {

// Thread-safe: any thread may call fill.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;

  uint32_t next_u32();
  uint64_t next_u64();
  // Uniform in [0, bound) without modulo bias; bound > 0.
  uint32_t uniform(uint32_t bound);
};

// The kernel's CSPRNG (getrandom). Aborts if the kernel cannot provide
// randomness: nothing secure can continue without it.
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override;
  static SystemRandom& instance();
};

// Repeatable, NOT secure: for tests only. ChaCha20-free splitmix64 stream.
// Not thread-safe.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(uint64_t seed) : state_(seed) {}
  void fill(std::span<uint8_t> out) override;

 private:
  uint64_t state_;
};

// Fills out from the kernel's CSPRNG.
void system_random_fill(std::span<uint8_t> out);

}  // namespace common
