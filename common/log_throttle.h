#pragma once
// Keeps one kind of log line from flooding the log: at most `burst` lines of a
// kind per `window`, the rest counted and reported in one summary line when
// the kind next gets through. Meant for lines that outside input can trigger at
// will (bad datagrams from anyone on the network). A kind is the line's format
// string, so every "Mac error from {}" line shares one budget whatever the
// address; the texts themselves are unchanged.
//
// Thread-safe: one mutex guards the table. The table grows by one entry per
// distinct kind, and kinds are texts written in the code, so it stays small.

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
  explicit Throttle(const Clock& clock, uint32_t burst = kDefaultBurst,
                    Nanos window = kDefaultWindow);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  struct Admission {
    bool write = false;
    // Lines of this kind held back since the last one written (reported once).
    uint64_t suppressed = 0;
  };
  // Counts one line of `kind` and says whether to write it.
  [[nodiscard]] Admission admit(std::string_view kind);

 private:
  struct Entry {
    MonoTime window_start{};
    uint32_t written = 0;
    uint64_t suppressed = 0;
  };
  const Clock* clock_;
  const uint32_t burst_;
  const Nanos window_;
  std::mutex mu_;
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

}  // namespace common::log
