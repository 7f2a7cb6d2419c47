/*
 * Converts handshake timestamps to and from their 12 wire bytes, and makes them from a wall time
 * fixed at construction plus the monotonic time elapsed since.
 */
#include "pq_glenwick/src/noise/tai64n.h"

#include "common/bytes.h"

namespace glenwick::noise {

std::array<uint8_t, 12> Tai64N::to_bytes() const {
  std::array<uint8_t, 12> out{};
  common::store_u64_be(out.data(), seconds);
  common::store_u32_be(out.data() + 8, nanos);
  return out;
}

Tai64N Tai64N::from_bytes(std::span<const uint8_t, 12> bytes) {
  return Tai64N{common::load_u64_be(bytes.data()), common::load_u32_be(bytes.data() + 8)};
}

Tai64nClock::Tai64nClock(const common::Clock& clock)
    : clock_(&clock), wall_at_start_(clock.wall_now()), instant_at_start_(clock.now()) {
  if (wall_at_start_ < common::WallTime::zero()) wall_at_start_ = common::WallTime::zero();
}

Tai64N Tai64nClock::now() const {
  common::Nanos elapsed = clock_->now() - instant_at_start_;
  // A clock reading before the start counts as no elapsed time, so the sum stays at or above zero
  // and the cast to unsigned cannot wrap.
  if (elapsed < common::Nanos::zero()) elapsed = common::Nanos::zero();
  const uint64_t total = static_cast<uint64_t>((wall_at_start_ + elapsed).count());
  constexpr uint64_t kBillion = 1'000'000'000;
  return Tai64N{total / kBillion + Tai64N::kTaiOffset, static_cast<uint32_t>(total % kBillion)};
}

}  // namespace glenwick::noise
