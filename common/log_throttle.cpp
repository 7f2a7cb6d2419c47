#include "common/log_throttle.h"

#include <iterator>

namespace common::log {

Throttle::Throttle(const Clock& clock, uint32_t burst, Nanos window, size_t max_kinds)
    : clock_(&clock), burst_(burst), window_(window), max_kinds_(max_kinds) {}

Throttle::Admission Throttle::admit(std::string_view kind, std::string_view key) {
  std::string both;
  both.reserve(kind.size() + 1 + key.size());
  both.append(kind).push_back('\0');
  both.append(key);
  return admit(both);
}

void Throttle::prune(MonoTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const bool ended = now - it->second.window_start >= window_ || now < it->second.window_start;
    it = ended ? entries_.erase(it) : std::next(it);
  }
}

Throttle::Admission Throttle::admit(std::string_view kind) {
  const MonoTime now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(kind);
  if (it == entries_.end()) {
    if (entries_.size() >= max_kinds_) prune(now);
    it = entries_.emplace(std::string(kind), Entry{now, 0, 0}).first;
  }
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
