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
// held back since. A kind's keyed lines also share one cap across all keys
// (kAcrossKeysBurst lines per kAcrossKeysWindow): ten thousand peers that
// each repeat a line once a minute still write a few lines a second, and the
// next line that gets through is preceded by the count of those held back.
// Keys come from outside (a large configuration has many peers), so the table
// is bounded: past max_kinds entries, those whose window has ended are
// dropped (at most once a second; a dropped key's pending count is lost,
// never its next line), and a key that still finds no room is held to the
// cap across keys alone.
//
// Thread-safe: one mutex guards the tables. The table grows by one entry per
// distinct kind (unkeyed, and one per keyed kind for the cap across keys) and
// by at most max_kinds entries for keys.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
  static constexpr size_t kDefaultMaxKinds = 1024;
  // The cap of a keyed kind across all its keys.
  static constexpr uint32_t kAcrossKeysBurst = 5;
  static constexpr Nanos kAcrossKeysWindow = Seconds(1);

  // `clock` must outlive the throttle.
  explicit Throttle(const Clock& clock, uint32_t burst = kDefaultBurst,
                    Nanos window = kDefaultWindow, size_t max_kinds = kDefaultMaxKinds);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  struct Admission {
    bool write = false;
    // Lines of this kind (and key) held back since the last one written
    // (reported once).
    uint64_t suppressed = 0;
    // Keyed lines only: lines of this kind, any key, that the cap across keys
    // held back since it last let one through (reported once).
    uint64_t suppressed_across_keys = 0;
  };
  // Counts one line of `kind` and says whether to write it.
  [[nodiscard]] Admission admit(std::string_view kind);
  // The same for one key of a kind, under the cap across keys too.
  [[nodiscard]] Admission admit(std::string_view kind, std::string_view key);

  // Entries of unkeyed kinds and of keys (the caps across keys not counted).
  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    MonoTime window_start{};
    uint32_t written = 0;
    uint64_t suppressed = 0;
  };
  // Starts a new window when `e`'s has ended; true when `e` may write another
  // line in it. Called with mu_ held.
  static bool has_room(Entry& e, MonoTime now, uint32_t burst, Nanos window);
  // Drops the entries whose window has ended, at most once a second; called
  // with mu_ held when the table is full.
  void prune(MonoTime now);

  const Clock* clock_;
  const uint32_t burst_;
  const Nanos window_;
  const size_t max_kinds_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;       // guarded by mu_
  std::map<std::string, Entry, std::less<>> across_keys_;   // guarded by mu_
  std::optional<MonoTime> last_prune_;                      // guarded by mu_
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

// Writes the line unless its kind is over budget for `key` or across keys;
// before the first line after a suppressed run, "{n} more \"{kind}\" lines
// were not logged" for what the cap across keys held back and "{n} more
// \"{kind}\" lines for {key} were not logged" for what the key's own budget
// held back.
template <class... A>
void throttled_for(Throttle& throttle, std::string_view key, Level level, std::string_view target,
                   fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  const fmt::string_view text = f;
  const std::string_view kind(text.data(), text.size());
  const Throttle::Admission a = throttle.admit(kind, key);
  if (!a.write) return;
  if (a.suppressed_across_keys > 0) {
    write(level, target,
          fmt::format("{} more \"{}\" lines were not logged", a.suppressed_across_keys, kind));
  }
  if (a.suppressed > 0) {
    write(level, target,
          fmt::format("{} more \"{}\" lines for {} were not logged", a.suppressed, kind, key));
  }
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}

}  // namespace common::log
