#pragma once
// Reading a fuzz input piece by piece, and the patch format of the targets
// that damage a valid message instead of inventing one: the fuzzer's bytes
// are XORed into the message at offsets it chooses, so even a long message
// (a 1472-byte post-quantum initiation) is reachable everywhere with a short
// input. Running out of input is never an error: missing bytes read as 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  [[nodiscard]] bool empty() const { return rest_.empty(); }
  [[nodiscard]] size_t remaining() const { return rest_.size(); }

  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() {
    const uint16_t lo = byte();
    return static_cast<uint16_t>(lo | byte() << 8);
  }
  // Up to n bytes (fewer at the end of the input).
  std::span<const uint8_t> bytes(size_t n) {
    const auto out = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(out.size());
    return out;
  }
  std::span<const uint8_t> rest() { return bytes(rest_.size()); }

 private:
  std::span<const uint8_t> rest_;
};

// Applies `count` patches from the input to msg, or every patch left when
// count is negative. A patch is [2] offset (little-endian, modulo the message
// size) [1] n [n] bytes XORed in from the offset on (cut at the message end).
inline void apply_patches(Input& in, std::span<uint8_t> msg, int count = -1) {
  if (msg.empty()) return;
  for (int i = 0; (count < 0 || i < count) && !in.empty(); ++i) {
    const size_t offset = in.u16() % msg.size();
    const auto mask = in.bytes(in.byte());
    for (size_t j = 0; j < mask.size() && offset + j < msg.size(); ++j) msg[offset + j] ^= mask[j];
  }
}

// True when a and b (of equal length) differ anywhere in [from, to).
inline bool differs(std::span<const uint8_t> a, std::span<const uint8_t> b, size_t from,
                    size_t to) {
  to = std::min({to, a.size(), b.size()});
  for (size_t i = from; i < to; ++i) {
    if (a[i] != b[i]) return true;
  }
  return false;
}

// The body of a target whose state (a tunnel pair, a device) is made once per
// process: World::run(Input&) takes one input.
template <class World>
int run_world(const uint8_t* data, size_t size) {
  static World world;
  Input in(data, size);
  world.run(in);
  return 0;
}

// Ends the run as a finding (libFuzzer saves the input) with a line saying
// which property broke.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}
// The same, with a line that says more first.
[[noreturn]] inline void fail(const char* what, const char* detail) {
  std::fprintf(stderr, "fuzz: %s: %s\n", what, detail);
  fail(what);
}

}  // namespace fuzz
