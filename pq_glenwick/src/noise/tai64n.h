#pragma once
// TAI64N timestamps for handshake initiations: the responder accepts an
// initiation only when its stamp is newer than the last one it accepted, which
// stops replays of captured initiations.

#include <array>
#include <compare>
#include <cstdint>
#include <span>

#include "common/clock.h"

namespace glenwick::noise {

// 12 bytes on the wire: seconds (u64 big-endian, with the TAI64 offset
// 2^62 + 37 added), then nanoseconds (u32 big-endian).
struct Tai64N {
  static constexpr uint64_t kTaiOffset = (uint64_t{1} << 62) + 37;

  uint64_t seconds = 0;
  uint32_t nanos = 0;

  [[nodiscard]] std::array<uint8_t, 12> to_bytes() const;
  [[nodiscard]] static Tai64N from_bytes(std::span<const uint8_t, 12> bytes);

  // Seconds first, then the fraction.
  auto operator<=>(const Tai64N&) const = default;
};

// The wall time at construction plus the monotonic time elapsed since, so
// stamps keep increasing when the system clock is set back. Thread-safe (its
// fields never change; the clock is thread-safe).
class Tai64nClock {
 public:
  // A wall clock before the Unix epoch counts as the epoch itself.
  explicit Tai64nClock(const common::Clock& clock);

  [[nodiscard]] Tai64N now() const;
  [[nodiscard]] std::array<uint8_t, 12> stamp() const { return now().to_bytes(); }

  [[nodiscard]] common::WallTime wall_at_start() const { return wall_at_start_; }
  [[nodiscard]] common::MonoTime instant_at_start() const { return instant_at_start_; }

 private:
  const common::Clock* clock_;
  common::WallTime wall_at_start_;
  common::MonoTime instant_at_start_;
};

}  // namespace glenwick::noise
