/*
 * Writes the log on one thread: run_log_writer takes messages off the queue and passes them to
 * LogWriter::handle, which appends a record, answers a flush or makes a copy. An appended record
 * becomes one line from format_line, and the byte count kept beside the descriptor decides when
 * rotate moves the file aside. Opening goes through open_log_file, which checks the opened
 * descriptor rather than the path. Lost records are counted and reported on standard error at a
 * limited rate. LogWriter has no locks, so its calls must all come from one thread, with open()
 * before the first message.
 */
#include "daemon/src/log/log_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/thread.h"
#include "daemon/src/log/log_copy.h"
#include "daemon/src/host/os_error.h"

namespace wendral::logger {
namespace fs = std::filesystem;
namespace {

// The log file is readable by its group (adm on most hosts), never by everyone.
constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kLogDirMode = 0755;

// mkdir -p with kLogDirMode (narrowed further by the umask); errors ignored.
void make_dirs(const fs::path& dir) {
  // The recursion ends at the first path that exists, at an empty path (the parent of a relative
  // "logs"), or at a root that is its own parent. Parents are made first because mkdir creates one
  // level at a time.
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return;
  make_dirs(dir.parent_path() == dir ? fs::path() : dir.parent_path());
  (void)::mkdir(dir.c_str(), kLogDirMode);
}

// The text of a refused log path, for the "Failed to open file" line.
std::string open_error_text(const LogFileOpen& opened) {
  // Only System carries an errno value; for the other refusals `error` stays 0 and would give a
  // meaningless text.
  switch (opened.refusal) {
    case LogFileRefusal::NotRegular:
      return "not a regular file";
    case LogFileRefusal::OtherOwner:
      return "owned by another user";
    case LogFileRefusal::ExtraLinks:
      return "the file has other hard links";
    case LogFileRefusal::System:
      break;
  }
  return os_error_text(opened.error);
}

// Returns 0 when the size can't be read, so rotation then counts from zero.
uint64_t file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return uint64_t(st.st_size);
}

// Fills from the right and pads with zeros: 7 at width 3 gives "007". Digits beyond the width are
// cut off, no terminator is written, and `value` must not be negative.
void put_digits(char* out, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = char('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

LogFileOpen open_log_file(const char* path, bool truncate) noexcept {
  // O_NOFOLLOW: a link at the path is refused, never written through. No
  // O_TRUNC here: nothing is emptied before the checks below passed.
  // O_NONBLOCK: a FIFO planted at the path cannot stall the open.
  const int fd =
      ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kLogFileMode);
  if (fd < 0) return {-1, LogFileRefusal::System, errno};
  struct stat st;
  LogFileRefusal refusal = LogFileRefusal::System;
  int error = 0;
  // The checks use fstat on the open descriptor, so the file checked is the file written, even if
  // the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refusal = LogFileRefusal::NotRegular;
  } else if (st.st_uid != ::geteuid()) {
    refusal = LogFileRefusal::OtherOwner;
  } else if (st.st_nlink != 1) {
    refusal = LogFileRefusal::ExtraLinks;
  } else {
    // Our own file: an older version may have left it wider than 0640.
    if ((st.st_mode & 07777 & ~kLogFileMode) != 0) (void)::fchmod(fd, st.st_mode & kLogFileMode);
    // Blocking mode is restored once the file is known to be regular. If the flags can't be read
    // the descriptor is used as it is, but a failed F_SETFL refuses the file. Truncation comes
    // last, so a refused file keeps its content.
    const int flags = ::fcntl(fd, F_GETFL);
    if ((flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) &&
        (!truncate || ::ftruncate(fd, 0) == 0)) {
      return {fd, LogFileRefusal::System, 0};
    }
    // Saved before close(), which may overwrite errno.
    error = errno;
  }
  ::close(fd);
  return {-1, refusal, error};
}

fs::path log_file_path(const LoggerSettings& settings) {
  make_dirs(settings.log_dir);
  return settings.log_dir / settings.file_name;
}

fs::path numbered_copy_path(const fs::path& log_path, int k) {
  return fs::path(log_path.string() + "." + std::to_string(k));
}

std::string_view level_tag(common::log::Level level) {
  using common::log::Level;
  switch (level) {
    case Level::Error: return "ERR";
    case Level::Warn: return "WRN";
    case Level::Info: return "INF";
    case Level::Debug: return "DBG";
    case Level::Trace: return "TRC";
    case Level::Off: break;
  }
  return "OFF";
}

size_t format_utc_millis(common::WallTime time, char* out) {
  // Division truncates toward zero, so times before 1970 are corrected downward here and in the
  // two steps below. For -1 ns, ms becomes -1, then secs -1 with milli 999, then days -1 with sod
  // 86399: "1969-12-31 23:59:59.999".
  int64_t ms = time.count() / 1'000'000;
  if (time.count() < 0 && time.count() % 1'000'000 != 0) --ms;
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) milli += 1000, --secs;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) sod += 86400, --days;
  // Civil date from a day count (proleptic Gregorian; H. Hinnant's algorithm).
  const int64_t z = days + 719468;
  // Years are counted from 1 March here, which puts the leap day at the end of a year. Day 0 gives
  // z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and year 369 +
  // 1600 + 1 = 1970. January and February belong to the previous March-based year, hence the 1
  // added to `year`.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  put_digits(out, year, 4);
  out[4] = '-';
  put_digits(out + 5, month, 2);
  out[7] = '-';
  put_digits(out + 8, day, 2);
  out[10] = ' ';
  put_digits(out + 11, sod / 3600, 2);
  out[13] = ':';
  put_digits(out + 14, sod / 60 % 60, 2);
  out[16] = ':';
  put_digits(out + 17, sod % 60, 2);
  out[19] = '.';
  put_digits(out + 20, milli, 3);
  return 23;
}

std::string format_line(const Entry& entry) {
  char stamp[23];
  format_utc_millis(entry.time, stamp);
  std::string line;
  // The fixed parts take at most 31 bytes: 23 for the time, 3 for the tag, 2 for ": ", 2 spaces
  // and the newline. One reservation therefore holds the whole line.
  line.reserve(32 + entry.module_path.size() + entry.message.size());
  line.append(stamp, sizeof(stamp));
  line += ' ';
  line += level_tag(entry.level);
  if (!entry.module_path.empty()) {
    line += ' ';
    line += entry.module_path;
  }
  line += ": ";
  line += entry.message;
  line += '\n';
  return line;
}

LogWriter::LogWriter(LoggerSettings settings, const common::Clock& clock)
    : settings_(std::move(settings)), clock_(clock), path_(log_file_path(settings_)) {}

LogWriter::~LogWriter() {
  // Forced, because failures counted since the last report would otherwise go unmentioned.
  report_write_failures(true);
  if (fd_ >= 0) ::close(fd_);
}

bool LogWriter::open() {
  const LogFileOpen opened = open_log_file(path_.c_str(), false);
  fd_ = opened.fd;
  // retry_open_ stays false here, which is what makes write_entry drop later records silently
  // instead of trying again.
  if (fd_ < 0) {
    const std::string error = open_error_text(opened);
    std::fprintf(stderr, "Failed to open file: Failed to open log file %s: %s\n", path_.c_str(),
                 error.c_str());
    return false;
  }
  bytes_ = file_size(fd_);
  return true;
}

void LogWriter::handle(LogMessage message) {
  if (auto* entry = std::get_if<Entry>(&message)) {
    write_entry(*entry);
  } else if (auto* copy = std::get_if<CopyLog>(&message)) {
    // Copying on the writer thread keeps this writer from appending or rotating until the copy
    // returns; records wait in the queue meanwhile.
    auto result = copy_file_as_user(path_, copy->dest_path, copy->uid);
    if (copy->done) copy->done->set_value(std::move(result));
  } else if (auto* flush = std::get_if<Flush>(&message)) {
    // Queue order alone makes this answer meaningful: earlier entries have already gone through
    // write(). Nothing is synced to disk.
    if (flush->done) flush->done->set_value();
  }
}

void LogWriter::report_dropped(uint64_t count, common::WallTime now) {
  write_entry({common::log::Level::Warn,
               fmt::format("{} log records dropped: the log writer fell behind", count),
               std::string(kLogTarget), now});
}

void LogWriter::write_entry(const Entry& entry) {
  // retry_open_ tells a file lost at a rotation, which is tried again for each record, from one
  // that never opened.
  if (fd_ < 0 && retry_open_) {
    // The file went missing at a rotation: each record lost is a failed write.
    if (auto error = retry_open()) return note_write_failure(std::move(*error));
  }
  if (fd_ < 0) return;  // never opened: reported once by open()
  const std::string line = format_line(entry);
  const ssize_t n = ::write(fd_, line.data(), line.size());
  if (n < 0) {
    note_write_failure(os_error_text(errno));
  } else if (size_t(n) < line.size()) {
    // The part that was written stays in the file and counts toward its size; the rest is not
    // retried.
    bytes_ += uint64_t(n);
    note_write_failure(fmt::format("only {} of {} bytes written", n, line.size()));
  } else {
    bytes_ += uint64_t(n);
    report_write_failures(false);
  }
  // Checked after the write, so the record that reaches the limit stays in the old file. With
  // 67'108'800 bytes written, a 100-byte line brings the count to 67'108'900 and rotates.
  if (bytes_ >= settings_.rotation_limit) rotate();
}

void LogWriter::note_write_failure(std::string error) {
  ++unreported_failures_;
  last_failure_ = std::move(error);
  report_write_failures(false);
}

void LogWriter::report_write_failures(bool force) {
  if (unreported_failures_ == 0) return;
  const common::MonoTime at = clock_.now();
  // The first failure is due at once. If two more follow at 10 s and 20 s, they are only counted,
  // and the next write at 60 s or later, failed or not, prints them as "2 more times".
  const bool due =
      !last_failure_report_ || at - *last_failure_report_ >= kWriteFailureReportInterval;
  if (!force && !due) return;
  // A lone failure after a quiet spell reads as such; otherwise the count.
  if (due && unreported_failures_ == 1) {
    std::fprintf(stderr, "Failed to write to log file %s: %s; the record is lost\n",
                 path_.c_str(), last_failure_.c_str());
  } else {
    const auto seconds = std::chrono::duration_cast<common::Seconds>(
        at - last_failure_report_.value_or(at));
    std::fprintf(stderr,
                 "Failed to write to log file %s %llu more %s in %lld s, last: %s; those "
                 "records are lost\n",
                 path_.c_str(), static_cast<unsigned long long>(unreported_failures_),
                 unreported_failures_ == 1 ? "time" : "times",
                 static_cast<long long>(seconds.count()), last_failure_.c_str());
  }
  unreported_failures_ = 0;
  last_failure_report_ = at;
}

void LogWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  // Runs from the oldest copy to the newest, so each name is free to be overwritten: ".1" replaces
  // ".2", ".0" replaces ".1", then the log itself becomes ".0". The opposite order would overwrite
  // copies before they had moved on.
  for (int k = kNumberedCopies - 1; k >= 0; --k) {
    const fs::path source = k == 0 ? path_ : numbered_copy_path(path_, k - 1);
    // rename replaces the older copy in one step; a missing source is skipped.
    (void)::rename(source.c_str(), numbered_copy_path(path_, k).c_str());
  }
  make_dirs(settings_.log_dir);
  // Truncates so that the new file starts empty, matching bytes_ = 0, even if the rename left the
  // old one in place.
  fd_ = open_log_file(path_.c_str(), true).fd;
  bytes_ = 0;
  retry_open_ = fd_ < 0;
}

std::optional<std::string> LogWriter::retry_open() {
  make_dirs(settings_.log_dir);
  // Opened without truncating: whatever is at the path by now is kept, and its size becomes the
  // byte count.
  const LogFileOpen opened = open_log_file(path_.c_str(), false);
  fd_ = opened.fd;
  if (fd_ < 0) return open_error_text(opened);
  retry_open_ = false;
  bytes_ = file_size(fd_);
  return std::nullopt;
}

void run_log_writer(LogWriter& writer, LogQueue& queue, const std::atomic<bool>& stop,
                    std::atomic<uint64_t>& dropped) {
  while (true) {
    auto message = queue.pop_for(std::chrono::milliseconds(500));
    // Taking the count and resetting it is one atomic step, so a drop counted meanwhile goes into
    // the next report. This runs before the message is handled and also after an empty wait, so
    // drops are reported even when no record follows.
    if (const uint64_t lost = dropped.exchange(0); lost > 0) {
      writer.report_dropped(lost, common::SystemClock::instance().wall_now());
    }
    if (message) {
      writer.handle(std::move(*message));
    } else if (stop.load()) {
      // `stop` is looked at only when a pop yields nothing, so messages still queued are handled
      // first.
      return;
    }
  }
}

}  // namespace wendral::logger
