#pragma once
// Replay protection for one session's received counters: a sliding window of
// the last 1024 counter values. Not synchronised: its Session guards it with a
// mutex.

#include <array>
#include <cstdint>

#include "common/result.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

class ReceiveCounterWindow {
 public:
  static constexpr uint64_t kWindowBits = 1024;

  // Whether `counter` could still be accepted, without recording it: at or
  // above next(), or inside the window with its bit clear. Lets a receiver skip
  // the AEAD open for obvious replays.
  [[nodiscard]] bool will_accept(uint64_t counter) const;

  // Records a received counter. A counter more than 1024 below next() or one
  // already seen gives InvalidCounter and changes nothing.
  [[nodiscard]] common::Result<void, TunnelError> mark(uint64_t counter);

  // One more than the highest counter accepted (0 at start).
  [[nodiscard]] uint64_t next() const { return next_; }
  [[nodiscard]] uint64_t receive_count() const { return receive_count_; }

 private:
  static constexpr uint64_t kWords = kWindowBits / 64;

  [[nodiscard]] bool bit(uint64_t c) const { return (bitmap_[(c / 64) % kWords] >> (c % 64)) & 1u; }
  void set_bit(uint64_t c) { bitmap_[(c / 64) % kWords] |= uint64_t{1} << (c % 64); }
  void clear_bit(uint64_t c) { bitmap_[(c / 64) % kWords] &= ~(uint64_t{1} << (c % 64)); }
  // Clears the bits of counters [from, to), to - from < kWindowBits.
  void clear_range(uint64_t from, uint64_t to);

  uint64_t next_ = 0;
  uint64_t receive_count_ = 0;
  std::array<uint64_t, kWords> bitmap_{};
};

}  // namespace glenwick::noise
