#pragma once
// Keeps one kind of log line from flooding the log: at most `burst` lines of a
// kind per `window`, the rest counted and reported in one summary line when
// the kind next gets through. Meant for lines that outside input can trigger at
// will (bad datagrams from anyone on the network). A kind is the line's format
// string, so every "Mac error from {}" line shares one budget whatever the
// address; the texts themselves are unchanged.
//
// Per-key lines (throttled_for): one budget per kind and key, e.g. per peer,
// so that one line per peer and window gets through with the count of those
// held back since. Keys come from outside (a large configuration has many
// peers), so the table is bounded: past max_kinds entries, those whose window
// has ended are dropped (a dropped key's pending count is lost, never its
// next line).
//
// Thread-safe: one mutex guards the table. The table grows by one entry per
// distinct kind (and key), up to max_kinds beyond the entries still in their
// window.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/log.h"

namespace common::log {

class Throttle {
 public:
  static constexpr uint32_t kDefaultBurst = 10;
  static constexpr Nanos kDefaultWindow = Seconds(10);

  // `clock` must outlive the throttle.
  static constexpr size_t kDefaultMaxKinds = 4096;

  explicit Throttle(const Clock& clock, uint32_t burst = kDefaultBurst,
                    Nanos window = kDefaultWindow, size_t max_kinds = kDefaultMaxKinds);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  struct Admission {
    bool write = false;
    // Lines of this kind held back since the last one written (reported once).
    uint64_t suppressed = 0;
  };
  // Counts one line of `kind` and says whether to write it.
  [[nodiscard]] Admission admit(std::string_view kind);
  // The same for one key of a kind.
  [[nodiscard]] Admission admit(std::string_view kind, std::string_view key);

  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  // Drops the entries whose window has ended; called with mu_ held.
  void prune(MonoTime now);

  struct Entry {
    MonoTime window_start{};
    uint32_t written = 0;
    uint64_t suppressed = 0;
  };
  const Clock* clock_;
  const uint32_t burst_;
  const Nanos window_;
  const size_t max_kinds_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// Writes the line unless its kind is over budget; before the first line
// after a suppressed run, a summary "{n} more \"{kind}\" lines were not logged".
template <class... A>
void throttled(Throttle& throttle, Level level, std::string_view target,
               fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  const fmt::string_view text = f;
  const std::string_view kind(text.data(), text.size());
  const Throttle::Admission a = throttle.admit(kind);
  if (!a.write) return;
  if (a.suppressed > 0) {
    write(level, target, fmt::format("{} more \"{}\" lines were not logged", a.suppressed, kind));
  }
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}

// Writes the line unless its kind is over budget for `key`; before the first
// line after a suppressed run, "{n} more \"{kind}\" lines for {key} were not
// logged".
template <class... A>
void throttled_for(Throttle& throttle, std::string_view key, Level level, std::string_view target,
                   fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  const fmt::string_view text = f;
  const std::string_view kind(text.data(), text.size());
  const Throttle::Admission a = throttle.admit(kind, key);
  if (!a.write) return;
  if (a.suppressed > 0) {
    write(level, target,
          fmt::format("{} more \"{}\" lines for {} were not logged", a.suppressed, kind, key));
  }
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace common::log
