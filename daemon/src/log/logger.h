#pragma once
// The daemon's logger: the sink of the logging facade (common/log.h) that every
// module, the tunnel engine included, logs through.
//
// A logging thread checks the record against the level filter (log_filter.h),
// stamps it and hands it over a bounded queue to the writer thread "Logger",
// which alone touches the log file (log_writer.h). A logging thread never waits
// for the disk; when the writer falls behind, new records are dropped and the
// writer notes how many.
//
// Threads: any thread logs (enabled/write) and may call set_level, flush and
// copy_log; stop() is called once, at shutdown. The filter is swapped whole
// (an atomic shared pointer), so readers never see a half-built one;
// level_text_ is guarded by its mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/sync.h"
#include "daemon/src/exception.h"
#include "daemon/src/log/log_filter.h"
#include "daemon/src/log/log_writer.h"

namespace wendral::logger {

class Logger final : public common::log::Sink {
 public:
  // Builds the filter from `level_text` (warnings on standard error) and starts
  // the writer. Never fails: without a writer thread the records are dropped.
  [[nodiscard]] static std::shared_ptr<Logger> start(std::string_view level_text,
                                                     LoggerSettings settings = {});
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] bool enabled(common::log::Level level, std::string_view target) const override;
  void write(const common::log::Record& record) override;
  // Waits (at most a second) until everything logged before has been written.
  void flush() override;

  // Rebuilds the filter, unless `level_text` is the text it was built from.
  // A text whose message pattern is refused (see MessagePattern) keeps the
  // current filter, after the warning on standard error.
  void set_level(std::string_view level_text);
  [[nodiscard]] std::string level_text() const;

  // Copies the log to `dest_path` with the rights of user `uid` (see log_copy.h),
  // after every record this thread logged before; waits for the outcome.
  [[nodiscard]] ExResult<void> copy_log(std::string_view dest_path, uint32_t uid);

  // Lets the writer drain the queue, close the file and end; joins it. Records
  // logged afterwards are dropped.
  void stop();

  [[nodiscard]] const std::filesystem::path& log_path() const { return log_path_; }

 private:
  Logger(std::string_view level_text, LoggerSettings settings);
  void install_filter(std::shared_ptr<const Filter> filter);

  const LoggerSettings settings_;
  const std::filesystem::path log_path_;
  std::atomic<std::shared_ptr<const Filter>> filter_;
  mutable common::Mutex<std::string> level_text_;
  std::shared_ptr<LogQueue> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> has_writer_{false};  // set once the writer thread started
  std::thread writer_;                   // joined by stop()
  std::thread::id writer_id_;
};

// The process's logger. init installs it as the facade's sink with the facade's
// maximum level at Trace (the filter decides) and installs the panic reporting;
// installing a second one is a broken invariant (panic "Failed to set logger").
void init(std::string_view level_text, LoggerSettings settings = {});
// For the main loop after a new configuration was saved; no-op without a logger.
void set_level(std::string_view level_text);
// SaveLogFile: copies the log for user `uid`, which must come from the front
// end's connection (peer credentials). Fails without a logger.
[[nodiscard]] ExResult<void> request_log_copy(std::string_view dest_path, uint32_t uid);
// Last step of the program: takes the logger out, stops and joins its writer.
void shutdown();
// Whether a logger is installed.
[[nodiscard]] bool installed();

}  // namespace wendral::logger
