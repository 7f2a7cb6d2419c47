/*
 * Counts failed lookups and refuses further ones for a cooldown, working only from the wall-clock
 * times that callers pass in.
 */
#include "daemon/src/dns/doh_circuit_breaker.h"

#include <limits>

#include "common/log.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::dns {
namespace {

// Whole seconds since the epoch; none when the clock reads before it.
std::optional<uint64_t> epoch_seconds(common::WallTime now) {
  if (now.count() < 0) return std::nullopt;
  return uint64_t(std::chrono::duration_cast<common::Seconds>(now).count());
}

}  // namespace

bool DohCircuitBreaker::is_open(common::WallTime now) {
  if (!tripped_at_) return false;
  const auto secs = epoch_seconds(now);
  if (!secs) return true;
  // A clock set back to before the trip gives 0 instead of a huge unsigned difference, so the
  // breaker stays open.
  const uint64_t elapsed = *secs > *tripped_at_ ? *secs - *tripped_at_ : 0;
  if (elapsed < kCooldownSeconds) return true;
  common::log::warn(kDnsTarget, "DoH circuit breaker reset, retrying DoH after {} second cooldown",
                    kCooldownSeconds);
  // The failure count stays: from 3, the next failure makes 4 and trips the breaker again.
  tripped_at_.reset();
  return false;
}

void DohCircuitBreaker::record_failure(common::WallTime now) {
  // Wrapping round to 0 would lose the tripped state.
  if (consecutive_failures_ < std::numeric_limits<uint32_t>::max()) ++consecutive_failures_;
  if (consecutive_failures_ < kFailureThreshold) return;
  // Later failures do not extend a running cooldown.
  if (tripped_at_) return;
  tripped_at_ = epoch_seconds(now).value_or(0);
  common::log::warn(kDnsTarget,
                    "DoH circuit breaker tripped after {} consecutive failures, skipping DoH for "
                    "{} seconds",
                    consecutive_failures_, kCooldownSeconds);
}

void DohCircuitBreaker::reset() {
  tripped_at_.reset();
  consecutive_failures_ = 0;
}

}  // namespace wendral::dns
