#pragma once
// The logging facade. Every module logs through it with a level and a target
// (the module path, e.g. "glenwick::noise::handshake"); where the records go is
// decided by the installed Sink: stderr by default, the rotating file logger in
// the daemon, a capturing sink in tests.
//
// Thread-safe: any thread may log, install a sink or change the level.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"

namespace common::log {

// Off is only a filter value: no record carries it.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  WallTime time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Fine-grained filter (per target); the global max level is checked first.
  [[nodiscard]] virtual bool enabled(Level /*level*/, std::string_view /*target*/) const {
    return true;
  }
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Installs a sink (nullptr restores the stderr sink). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

// Records above this level are dropped before any formatting. Default Info.
void set_max_level(Level level);
Level max_level();

[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
void flush();

// A log argument that is computed only when its record is written: the level
// check comes before any formatting, so an expensive text (a whole document's
// dump) costs nothing at a level that is off.
//   log::debug(target, "config {}", log::lazy([&] { return config.dump(); }));
template <class F>
struct Lazy {
  F make;
};
template <class F>
[[nodiscard]] Lazy<F> lazy(F make) {
  return Lazy<F>{std::move(make)};
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

// Keeps every record it gets; for tests. Thread-safe (one mutex guards records_).
class CaptureSink final : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  void write(const Record& record) override;
  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;
  size_t count(std::string_view text) const;
  // The messages of the records at exactly this level, oldest first.
  std::vector<std::string> messages_at(Level level) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> records_;
};

// Installs a sink (and max level) for a scope, then puts the old ones back.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink, Level max = Level::Trace);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace common::log

template <class F, class Char>
struct fmt::formatter<common::log::Lazy<F>, Char>
    : fmt::formatter<std::decay_t<std::invoke_result_t<const F&>>, Char> {
  template <class Context>
  auto format(const common::log::Lazy<F>& value, Context& ctx) const {
    return fmt::formatter<std::decay_t<std::invoke_result_t<const F&>>, Char>::format(
        value.make(), ctx);
  }
};
