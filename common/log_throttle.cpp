#include "common/log_throttle.h"

namespace common::log {

Throttle::Throttle(const Clock& clock, uint32_t burst, Nanos window)
    : clock_(&clock), burst_(burst), window_(window) {}

Throttle::Admission Throttle::admit(std::string_view kind) {
  const MonoTime now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) it = entries_.emplace(std::string(kind), Entry{now, 0, 0}).first;
  Entry& e = it->second;
  if (now - e.window_start >= window_ || now < e.window_start) {
    e.window_start = now;
    e.written = 0;
  }
  if (e.written >= burst_) {
    ++e.suppressed;
    return {};
  }
  ++e.written;
  const uint64_t suppressed = e.suppressed;
  e.suppressed = 0;
  return {true, suppressed};
}

}  // namespace common::log
