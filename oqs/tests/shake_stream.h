#pragma once
// Repeatable random bytes for known-answer tests: a stream is the SHAKE-256
// output of its label (PQClean's Keccak, not ours), handed out in order. The
// scripts that compute the expected answers (tests/vectors/*.py) draw the same
// bytes with Python's hashlib.shake_256(label).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.h"

namespace oqs::testing {

// Not thread-safe.
class ShakeStream final : public common::RandomSource {
 public:
  explicit ShakeStream(std::string_view label = "") { reset(label); }
  // Starts over at the first byte of SHAKE-256(label).
  void reset(std::string_view label);
  // The next bytes of the stream.
  void fill(std::span<uint8_t> out) override;
  [[nodiscard]] size_t used() const { return at_; }

 private:
  std::string label_;
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// Serves OQS_randombytes from a ShakeStream while it lives (one at a time).
class ScopedOqsRandom {
 public:
  explicit ScopedOqsRandom(std::string_view label);
  ~ScopedOqsRandom();
  ScopedOqsRandom(const ScopedOqsRandom&) = delete;
  ScopedOqsRandom& operator=(const ScopedOqsRandom&) = delete;
  void reset(std::string_view label) { stream_.reset(label); }
  [[nodiscard]] size_t used() const { return stream_.used(); }

 private:
  ShakeStream stream_;
};

}  // namespace oqs::testing
