#pragma once
// The writer side of the logger: the only code that touches the log file. It
// appends one line per record with a single write call, rotates the file into
// numbered copies at a size limit, and makes copies of the log for a user.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/log.h"
#include "daemon/src/exception.h"

namespace wendral::logger {

inline constexpr std::string_view kLogTarget = "quillfern_libwendral::logger";

struct LoggerSettings {
  // Created (mode 0755, parents included) when missing.
  std::filesystem::path log_dir = "/var/log";
  std::string file_name = "quillfern-wendral.log";
  // 64 MiB: a record that brings the file to this size or more rotates it.
  uint64_t rotation_limit = 67'108'864;
  // Records waiting for the writer; a full queue drops (and counts) new records.
  size_t queue_capacity = 8192;
};

// The log file's path; makes sure its directory exists first (errors ignored).
[[nodiscard]] std::filesystem::path log_file_path(const LoggerSettings& settings);
// "<log path>.<k>": copy 0 is the newest, copy 2 the oldest.
[[nodiscard]] std::filesystem::path numbered_copy_path(const std::filesystem::path& log_path,
                                                       int k);
inline constexpr int kNumberedCopies = 3;

// "ERR", "WRN", "INF", "DBG", "TRC".
[[nodiscard]] std::string_view level_tag(common::log::Level level);

// Why open_log_file refused the log path.
enum class LogFileRefusal : uint8_t {
  System,      // the open or a check failed: `error` holds the errno value
  NotRegular,  // a directory, FIFO, device or socket
  OtherOwner,  // not owned by the daemon's effective user
  ExtraLinks,  // a regular file with more than one name (a hard link)
};
struct LogFileOpen {
  int fd;  // -1 when refused
  LogFileRefusal refusal;
  int error;
};

// Opens (creating, mode 0640) the log file for appending, and empties it when
// `truncate` is set. Only a regular file with one name that the daemon's user
// owns is accepted; a link at the path is never followed, and the mode of
// nothing but that file is ever narrowed. Async-signal-safe (system calls
// only): the SIGSEGV report opens the log through it too.
[[nodiscard]] LogFileOpen open_log_file(const char* path, bool truncate) noexcept;

// "2026-03-13 11:36:03.120" (UTC) into `out`, which must hold 23 bytes; returns 23.
// Async-signal-safe: no locale, no allocation.
size_t format_utc_millis(common::WallTime time, char* out);

// A record, filtered and time-stamped by the logging thread.
struct Entry {
  common::log::Level level;
  std::string message;
  std::string module_path;  // empty: the line has no module path
  common::WallTime time;
};

// "<time> <TAG> <module path>: <message>\n" ("<time> <TAG>: <message>\n" without a path).
[[nodiscard]] std::string format_line(const Entry& entry);

// A copy of the log for user `uid`, written to `dest_path`; the outcome goes to `done`.
struct CopyLog {
  std::string dest_path;
  uint32_t uid;
  std::shared_ptr<std::promise<ExResult<void>>> done;
};

// Answered once everything queued before it has been written.
struct Flush {
  std::shared_ptr<std::promise<void>> done;
};

using LogMessage = std::variant<Entry, CopyLog, Flush>;
using LogQueue = common::BoundedQueue<LogMessage>;

// Failed writes to an open log (a full disk, an I/O error) are reported on
// standard error, since the log cannot say it: the first at once, later ones
// counted and reported at most this often.
inline constexpr common::Seconds kWriteFailureReportInterval{60};

// Threads: used by the writer thread "Logger" alone (tests drive it directly).
class LogWriter {
 public:
  // `clock` paces the reports of failed writes.
  explicit LogWriter(LoggerSettings settings,
                     const common::Clock& clock = common::SystemClock::instance());
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Opens the log file (open_log_file) and takes its size as the byte count.
  // On failure prints "Failed to open file: ..." on standard error; the writer
  // then drops records for the rest of its life.
  bool open();
  void handle(LogMessage message);
  // Writes a line saying that `count` records were dropped on a full queue.
  void report_dropped(uint64_t count, common::WallTime now);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] uint64_t byte_count() const { return bytes_; }
  [[nodiscard]] bool has_file() const { return fd_ >= 0; }

 private:
  void write_entry(const Entry& entry);
  void rotate();
  // After a failed reopen: try again without shifting the copies once more.
  // Returns the error text when the file is still missing.
  std::optional<std::string> retry_open();
  // A record that did not reach the file, and why.
  void note_write_failure(std::string error);
  // Prints the failures not yet reported, unless the last report is more
  // recent than kWriteFailureReportInterval (`force`: regardless).
  void report_write_failures(bool force);

  const LoggerSettings settings_;
  const common::Clock& clock_;
  const std::filesystem::path path_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
  bool retry_open_ = false;
  uint64_t unreported_failures_ = 0;
  std::string last_failure_;
  std::optional<common::MonoTime> last_failure_report_;
};

// The body of the thread "Logger": handles messages until `stop` is set and the
// queue is drained, waiting at most half a second at a time.
void run_log_writer(LogWriter& writer, LogQueue& queue, const std::atomic<bool>& stop,
                    std::atomic<uint64_t>& dropped);

}  // namespace wendral::logger
