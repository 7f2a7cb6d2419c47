/*
 * Sends log records to one process-wide sink, held in an atomic shared pointer beside an atomic
 * level limit. Callers ask enabled() first, which checks the limit and then the sink's own filter;
 * write() repeats neither check and only adds the wall time. A thread still using a replaced sink
 * keeps it alive through its own reference.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>

namespace common::log {
namespace {

class StderrSink final : public Sink {
 public:
  void write(const Record& r) override {
    // One fwrite per line, so that stdio's stream lock keeps lines of different threads from
    // mixing.
    std::string line = fmt::format("[{} {}] {}\n", level_name(r.level), r.target, r.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush() override { std::fflush(stderr); }
};

std::atomic<uint8_t> g_max_level{uint8_t(Level::Info)};

// Threads that are never joined (the login's message wait, the deadlock
// watch) may log until the process ends, after its exit handlers have run.
// So the default sink and the slot are never destroyed; the daemon's logger
// hands its lines over at shutdown and leaves a sink that drops them.
std::shared_ptr<Sink> default_sink() {
  static const auto* const sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *sink;
}

std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  static auto* const slot = new std::atomic<std::shared_ptr<Sink>>{default_sink()};
  return *slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = default_sink();
  return sink_slot().exchange(std::move(sink));
}

std::shared_ptr<Sink> current_sink() { return sink_slot().load(); }

void set_max_level(Level level) { g_max_level = uint8_t(level); }
Level max_level() { return Level(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  // Higher numbers are more verbose: with the limit at Info (3), Debug (4) stops here and Warn (2)
  // goes on to the sink. Off is refused by name, as its 0 would pass under any limit.
  if (level == Level::Off || uint8_t(level) > g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return current_sink()->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  // The record only views the caller's texts, so a sink that keeps them must copy, as CaptureSink
  // does.
  Record r{level, target, message, SystemClock::instance().wall_now()};
  current_sink()->write(r);
}

void flush() { current_sink()->flush(); }

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Takes no lock itself: count() locks mu_, which is not recursive. An empty text matches any
// stored record.
bool CaptureSink::contains(std::string_view text) const { return count(text) > 0; }

size_t CaptureSink::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& l : records_) {
    if (l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> CaptureSink::messages_at(Level level) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : records_) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// Nested scopes must end in reverse order, since each puts back what it found.
ScopedSink::ScopedSink(std::shared_ptr<Sink> sink, Level max)
    : previous_(set_sink(std::move(sink))), previous_level_(max_level()) {
  set_max_level(max);
}

ScopedSink::~ScopedSink() {
  set_sink(previous_);
  set_max_level(previous_level_);
}

}  // namespace common::log
