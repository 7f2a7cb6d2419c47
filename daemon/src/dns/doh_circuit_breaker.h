#pragma once
// Stops DNS-over-HTTPS attempts for a while after repeated failures, so that a
// network that blocks DoH costs each lookup nothing instead of two time-outs.
//
// States, derived from the two fields:
//   Closed     tripped_at absent, 0..2 failures   DoH attempted
//   Open       tripped_at < 300 s ago, >= 3       DoH refused
//   Half-open  tripped_at absent, >= 3            DoH attempted; one failure reopens
// Only reset() sets the count back to 0.
//
// Not thread-safe: one per session, used by the thread that holds the session.
// Time comes in as wall-clock readings so tests can drive it.

#include <cstdint>
#include <optional>

#include "common/clock.h"

namespace wendral::dns {

class DohCircuitBreaker {
 public:
  static constexpr uint32_t kFailureThreshold = 3;
  static constexpr uint64_t kCooldownSeconds = 300;

  // True when DoH must be skipped now. Ends an expired cooldown (with a Warn
  // line) and then returns false. A clock that reads before the epoch keeps an
  // open breaker open.
  [[nodiscard]] bool is_open(common::WallTime now);
  // Counts one failed lookup (saturating); opens the breaker at the third in a
  // row unless it is open already.
  void record_failure(common::WallTime now);
  // After a successful lookup: closed, no failures.
  void reset();

  [[nodiscard]] std::optional<uint64_t> tripped_at() const { return tripped_at_; }
  [[nodiscard]] uint32_t consecutive_failures() const { return consecutive_failures_; }

 private:
  std::optional<uint64_t> tripped_at_;  // whole seconds since the epoch
  uint32_t consecutive_failures_ = 0;
};

}  // namespace wendral::dns
