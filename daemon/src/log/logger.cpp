/*
 * Connects the logging facade to the writer thread. A logging thread calls Logger::write, which
 * filters the record and queues it without waiting for the file; flush and copy_log queue a
 * promise and wait a limited time for the writer to answer. The filter is swapped as a whole by
 * set_level while other threads keep logging. The free functions manage the one installed Logger:
 * init must come first, and shutdown detaches it from the facade before stopping its thread.
 */
#include "daemon/src/log/logger.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>

#include "common/thread.h"
#include "daemon/src/log/panic.h"

namespace wendral::logger {
namespace log = common::log;
namespace {

// How long flush() and copy_log() wait for the writer.
constexpr auto kFlushWait = std::chrono::seconds(1);
constexpr auto kCopyWait = std::chrono::seconds(60);

// Takes the facade's records after shutdown: they are dropped.
class DiscardSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return false; }
  void write(const log::Record&) override {}
};

// The installed logger; its lock is never held while logging.
common::Mutex<std::shared_ptr<Logger>>& installed_slot() {
  // Built on first use, so it doesn't depend on the initialization order of other static objects.
  static common::Mutex<std::shared_ptr<Logger>> slot;
  return slot;
}

// Returns a counted reference copied under the lock, so a caller's logger stays alive even if
// shutdown empties the slot meanwhile.
std::shared_ptr<Logger> installed_logger() { return *installed_slot().lock(); }

// The panic flag mirrors the filter's answer for Error records, so it has to be refreshed after
// each filter change.
void update_panic_flag(const Logger& logger) {
  set_panic_records_enabled(logger.enabled(log::Level::Error, kPanicTarget));
}

}  // namespace

Logger::Logger(std::string_view level_text, LoggerSettings settings)
    : settings_(std::move(settings)),
      log_path_(log_file_path(settings_)),
      filter_(filter_from_level_text(level_text)),
      level_text_(std::string(level_text)),
      queue_(std::make_shared<LogQueue>(settings_.queue_capacity)) {}

std::shared_ptr<Logger> Logger::start(std::string_view level_text, LoggerSettings settings) {
  std::shared_ptr<Logger> logger(new Logger(level_text, std::move(settings)));
  Logger* self = logger.get();
  // std::thread reports a failed start by exception; without a writer the
  // logger stays usable and drops its records.
  try {
    // Captures a plain pointer: a shared one would let the thread keep its own logger alive, so
    // the destructor that stops it could not run. The destructor joins the thread before the
    // members go away.
    logger->writer_ = std::thread([self] {
      common::set_current_thread_name("Logger");
      LogWriter writer(self->settings_);
      (void)writer.open();
      // Runs even if the file could not be opened, so that flushes and copy requests still get an
      // answer.
      run_log_writer(writer, *self->queue_, self->stop_, self->dropped_);
    });
    logger->writer_id_ = logger->writer_.get_id();
    logger->has_writer_ = true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Could not start the log writer: %s\n", e.what());
    logger->queue_->close();
  }
  return logger;
}

Logger::~Logger() { stop(); }

bool Logger::enabled(log::Level level, std::string_view target) const {
  return filter_.load()->enabled(level, target);
}

void Logger::write(const log::Record& record) {
  if (stop_.load(std::memory_order_relaxed)) return;
  // Loaded once, so the level and the pattern come from the same filter even if set_level swaps it
  // in between. The level is checked first because it is cheaper than a pattern search.
  const auto filter = filter_.load();
  if (!filter->enabled(record.level, record.target)) return;
  if (filter->has_pattern() && !filter->matches(record.message)) return;
  Entry entry{record.level, std::string(record.message), std::string(record.target), record.time};
  // A refused push counts as a dropped record only while a writer runs and no stop has begun;
  // otherwise the writer would report a full queue that was not the cause.
  if (!queue_->try_push(LogMessage(std::move(entry))) &&
      has_writer_.load(std::memory_order_relaxed) && !stop_.load()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Logger::flush() {
  // The writer thread must not wait here: it would be waiting for an answer that only it can give.
  if (stop_.load() || !has_writer_.load() || std::this_thread::get_id() == writer_id_) return;
  auto done = std::make_shared<std::promise<void>>();
  auto written = done->get_future();
  if (queue_->push_drop_oldest(LogMessage(Flush{std::move(done)}))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  (void)written.wait_for(kFlushWait);
}

void Logger::set_level(std::string_view level_text) {
  // Held to the end, so concurrent calls can't leave the stored text and the filter out of step.
  auto text = level_text_.lock();
  if (*text == level_text) return;
  ParsedLevelText parsed = parse_level_text(level_text);
  print_warnings(parsed);
  // A pattern the engine refuses leaves the filter in use as it is (a saved
  // text is read again at every start, which then gets no pattern).
  if (parsed.pattern_refused) return;
  // Bad parts without a refused pattern still get here: the rest of the text takes effect and the
  // whole text is stored.
  install_filter(std::move(parsed.filter));
  *text = std::string(level_text);
}

std::string Logger::level_text() const { return *level_text_.lock(); }

ExResult<void> Logger::copy_log(std::string_view dest_path, uint32_t uid) {
  if (stop_.load() || !has_writer_.load()) {
    return ex(ExceptionType::LogFileError, "The log writer is not running");
  }
  // Shared with the queued message, so the writer can still set the result after this call has
  // timed out. A timeout doesn't cancel the copy, which may yet be made.
  auto done = std::make_shared<std::promise<ExResult<void>>>();
  auto outcome = done->get_future();
  // Control messages make room by dropping the oldest record rather than fail.
  if (queue_->push_drop_oldest(LogMessage(CopyLog{std::string(dest_path), uid, std::move(done)}))) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  if (outcome.wait_for(kCopyWait) != std::future_status::ready) {
    return ex(ExceptionType::LogFileError, "Timed out waiting for the log copy");
  }
  return outcome.get();
}

void Logger::stop() {
  // Only the first caller closes the queue and joins; a concurrent second caller may return before
  // the writer has finished.
  if (stop_.exchange(true)) return;
  queue_->close();
  if (writer_.joinable()) writer_.join();
}

void Logger::install_filter(std::shared_ptr<const Filter> filter) {
  // Threads that already loaded the old filter finish their record with it; its last user frees
  // it.
  filter_.store(std::move(filter));
}

void init(std::string_view level_text, LoggerSettings settings) {
  std::shared_ptr<Logger> logger;
  {
    auto slot = installed_slot().lock();
    if (!*slot) *slot = logger = Logger::start(level_text, std::move(settings));
  }
  // `logger` is still null when the slot was already taken, so a second init without a shutdown in
  // between panics.
  if (!logger) panic("Failed to set logger");
  install_panic_reporting(logger->log_path());
  update_panic_flag(*logger);
  // Opens the facade's own limit fully, leaving the decision to the filter, which set_level can
  // widen later.
  log::set_max_level(log::Level::Trace);
  log::set_sink(logger);
}

void set_level(std::string_view level_text) {
  if (auto logger = installed_logger()) {
    logger->set_level(level_text);
    update_panic_flag(*logger);
  }
}

ExResult<void> request_log_copy(std::string_view dest_path, uint32_t uid) {
  auto logger = installed_logger();
  if (!logger) return ex(ExceptionType::LogFileError, "No logger is running");
  // The slot's lock is no longer held here, so a copy that takes up to a minute doesn't block
  // set_level or shutdown.
  return logger->copy_log(dest_path, uid);
}

void shutdown() {
  std::shared_ptr<Logger> logger;
  {
    // The slot is emptied under its lock, but the stop happens outside it, because joining the
    // writer can take a while. A concurrent second shutdown finds the slot empty and returns.
    auto slot = installed_slot().lock();
    logger = std::move(*slot);
    *slot = nullptr;
  }
  if (!logger) return;
  disable_fatal_signal_report();
  // Replaced before the stop, so new records go to the discarding sink while the writer drains the
  // queue.
  log::set_sink(std::make_shared<DiscardSink>());
  logger->stop();
}

bool installed() { return installed_logger() != nullptr; }

}  // namespace wendral::logger
