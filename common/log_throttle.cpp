/*
 * Counts log lines in windows that open when a line arrives, and hands the number held back to the
 * next line admitted. A keyed line must pass its key's budget and then the one its kind shares
 * across keys, both under a single lock.
 */
#include "common/log_throttle.h"

#include <iterator>

namespace common::log {

Throttle::Throttle(const Clock& clock, uint32_t burst, Nanos window, size_t max_kinds)
    : clock_(&clock), burst_(burst), window_(window), max_kinds_(max_kinds) {}

// The suppressed count survives the reset, so the next admitted line can report it. With burst 10
// and a 10 s window opened at t=0, an eleventh line at t=9 is refused and one at t=10 opens a new
// window.
bool Throttle::has_room(Entry& e, MonoTime now, uint32_t burst, Nanos window) {
  if (now - e.window_start >= window || now < e.window_start) {
    e.window_start = now;
    e.written = 0;
  }
  return e.written < burst;
}

void Throttle::prune(MonoTime now) {
  if (last_prune_ && now - *last_prune_ < Seconds(1) && now >= *last_prune_) return;
  last_prune_ = now;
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
    // Unkeyed kinds are format strings of the code: always an entry.
    it = entries_.emplace(std::string(kind), Entry{now, 0, 0}).first;
  }
  Entry& e = it->second;
  if (!has_room(e, now, burst_, window_)) {
    ++e.suppressed;
    return {};
  }
  ++e.written;
  const uint64_t suppressed = e.suppressed;
  e.suppressed = 0;
  return {true, suppressed, 0};
}

Throttle::Admission Throttle::admit(std::string_view kind, std::string_view key) {
  std::string both;
  both.reserve(kind.size() + 1 + key.size());
  // The NUL keeps kind "ab" with key "c" apart from "a" with "bc", and keyed entries apart from
  // unkeyed ones in the same map.
  both.append(kind).push_back('\0');
  both.append(key);
  const MonoTime now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(both);
  if (it == entries_.end()) {
    if (entries_.size() >= max_kinds_) prune(now);
    // When pruning freed no room, the iterator stays at end() and the key's own budget is skipped.
    if (entries_.size() < max_kinds_) {
      it = entries_.emplace(std::move(both), Entry{now, 0, 0}).first;
    }
  }
  // The key's own budget first: what it holds back is the key's count.
  uint64_t suppressed = 0;
  if (it != entries_.end()) {
    Entry& e = it->second;
    if (!has_room(e, now, burst_, window_)) {
      ++e.suppressed;
      return {};
    }
    ++e.written;
    suppressed = e.suppressed;
    e.suppressed = 0;
  }
  auto all = across_keys_.find(kind);
  if (all == across_keys_.end()) {
    all = across_keys_.emplace(std::string(kind), Entry{now, 0, 0}).first;
  }
  Entry& a = all->second;
  // The key's count was zeroed above, so it must move here or be lost: with 3 pending, a refusal
  // adds 4.
  if (!has_room(a, now, kAcrossKeysBurst, kAcrossKeysWindow)) {
    // The key's pending count goes into the count across keys.
    a.suppressed += 1 + suppressed;
    return {};
  }
  ++a.written;
  const uint64_t across = a.suppressed;
  a.suppressed = 0;
  return {true, suppressed, across};
}

}  // namespace common::log
