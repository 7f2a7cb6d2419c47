/*
 * Drives LogWriter against real files in a temporary directory: line format, opening, rotation,
 * failed writes and copies of the log. Records go straight into handle() with no queue or thread
 * between, so a file can be read right after the call. open() comes before the first record and
 * takes the size of an existing file as the starting byte count for rotation. File trouble shows
 * up on standard error, which the tests capture, while copy requests answer through a promise.
 */
#include "daemon/src/log/log_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/testing/testing.h"

namespace wendral::logger {
namespace {
namespace fs = std::filesystem;
using common::log::Level;
using common::testing::read_text;
using common::testing::TempDir;
using common::testing::write_text;

// This is 2026-03-13 11:36:03.120 UTC; a fixed time lets expected lines be spelled out literally.
constexpr common::WallTime kT0 = std::chrono::seconds(1773401763) + std::chrono::milliseconds(120);

// Entries share one time stamp, so format_line(entry(x)) gives the exact bytes the file must hold
// for x.
Entry entry(std::string message, std::string module = "quillfern_libwendral::vpn",
            Level level = Level::Info) {
  return {level, std::move(message), std::move(module), kT0};
}

mode_t log_mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

// The default limit of 64 MiB is far more than a test here writes, so rotation happens only where
// a test passes its own small limit.
LoggerSettings writer_settings_in(const TempDir& dir, uint64_t limit = 67'108'864) {
  LoggerSettings s;
  s.log_dir = dir.path();
  s.rotation_limit = limit;
  return s;
}

TEST(LogLine, HasTimeTagModuleAndMessage) {
  EXPECT_EQ(format_line(entry("hello")),
            "2026-03-13 11:36:03.120 INF quillfern_libwendral::vpn: hello\n");
  // An empty module also drops the space before it, giving "ERR:". Line breaks in the message are
  // written unchanged, so one record can span several lines of the file.
  EXPECT_EQ(format_line(entry("two\nlines", "", Level::Error)),
            "2026-03-13 11:36:03.120 ERR: two\nlines\n");
  const std::pair<Level, std::string> tags[] = {{Level::Error, "ERR"},
                                                {Level::Warn, "WRN"},
                                                {Level::Info, "INF"},
                                                {Level::Debug, "DBG"},
                                                {Level::Trace, "TRC"}};
  for (const auto& [level, tag] : tags) EXPECT_EQ(level_tag(level), tag);
}

// Fractions are cut, not rounded: 999999 microseconds become .999 and the second does not carry
// over into March. The dates cover a century year with a leap day (2000) and the day after 28
// February in one without (2100).
TEST(LogLine, TimeIsUtcWithMilliseconds) {
  const std::pair<common::WallTime, std::string> cases[] = {
      {common::WallTime(0), "1970-01-01 00:00:00.000"},
      {std::chrono::seconds(951868799) + std::chrono::microseconds(999999),
       "2000-02-29 23:59:59.999"},
      {std::chrono::seconds(4107542400), "2100-03-01 00:00:00.000"},
      // After 2038-01-19, where a 32-bit time_t ends.
      {std::chrono::seconds(25626LL * 86400 + 45296) + std::chrono::nanoseconds(789012345),
       "2040-02-29 12:34:56.789"},
  };
  for (const auto& [time, want] : cases) {
    // Date, blank and time take 10 + 1 + 12 = 23 characters, which leaves no room for a
    // terminating zero; hence the explicit length when the string is built.
    char out[23];
    ASSERT_EQ(format_utc_millis(time, out), 23u);
    EXPECT_EQ(std::string(out, 23), want);
  }
}

TEST(LogWriter, CreatesFileAndDirectoriesNoWiderThanNeeded) {
  TempDir dir;
  LoggerSettings s;
  // Neither "var" nor "log" exists yet, so open() has to create both levels.
  s.log_dir = dir / "var/log";
  LogWriter writer(s);
  ASSERT_TRUE(writer.open());
  writer.handle(entry("first"));
  EXPECT_EQ(writer.path(), dir / "var/log/quillfern-wendral.log");
  EXPECT_EQ(read_text(writer.path()), format_line(entry("first")));
  // Checks only that no extra bit is set, because the umask may narrow the mode further: under 077
  // the file gets 0600, which is fine too.
  EXPECT_EQ(log_mode_of(writer.path()) & ~mode_t(0640), 0u);
  EXPECT_EQ(log_mode_of(dir / "var") & ~mode_t(0755), 0u);
  EXPECT_EQ(log_mode_of(dir / "var/log") & ~mode_t(0755), 0u);
}

TEST(LogWriter, NarrowsAWorldWritableLogFile) {
  TempDir dir;
  write_text(dir / "quillfern-wendral.log", "old\n");
  ASSERT_EQ(::chmod((dir / "quillfern-wendral.log").c_str(), 0666), 0);
  LogWriter writer(writer_settings_in(dir));
  ASSERT_TRUE(writer.open());
  // Here the mode is compared exactly, since an existing file has to be brought to 0640 whatever
  // the umask.
  EXPECT_EQ(log_mode_of(writer.path()), 0640u);
  // The four bytes of "old\n" are kept and count towards the rotation limit.
  EXPECT_EQ(writer.byte_count(), 4u);
}

TEST(LogWriter, RotatesAfterTheLineThatReachesTheLimit) {
  TempDir dir;
  const std::string line = format_line(entry("0123456789"));
  // Two lines stay below the limit; the third reaches it exactly.
  LogWriter writer(writer_settings_in(dir, 3 * line.size()));
  ASSERT_TRUE(writer.open());
  writer.handle(entry("0123456789"));
  writer.handle(entry("0123456789"));
  EXPECT_FALSE(fs::exists(numbered_copy_path(writer.path(), 0)));
  writer.handle(entry("0123456789"));
  // The size is checked after a write, so the line that reaches the limit still goes into the old
  // file and no record is split. The log is then replaced by an empty one and counting restarts at
  // zero.
  EXPECT_EQ(read_text(numbered_copy_path(writer.path(), 0)), line + line + line);
  EXPECT_EQ(read_text(writer.path()), "");
  EXPECT_EQ(writer.byte_count(), 0u);
  EXPECT_FALSE(fs::exists(numbered_copy_path(writer.path(), 1)));
  EXPECT_EQ(log_mode_of(writer.path()) & ~mode_t(0640), 0u);
}

TEST(LogWriter, ShiftsTheNumberedCopiesAndDropsTheOldest) {
  TempDir dir;
  const fs::path log = dir / "quillfern-wendral.log";
  write_text(log, std::string(100, 'L') + "\n");  // already over the limit at start
  for (int k = 0; k < kNumberedCopies; ++k)
    write_text(numbered_copy_path(log, k), "copy" + std::to_string(k));
  LogWriter writer(writer_settings_in(dir, 100));
  ASSERT_TRUE(writer.open());
  // Opening a file that is already too large does not rotate it; that waits for the next record,
  // which still lands in the old file.
  EXPECT_EQ(writer.byte_count(), 101u);
  writer.handle(entry("x"));
  EXPECT_EQ(read_text(numbered_copy_path(log, 0)),
            std::string(100, 'L') + "\n" + format_line(entry("x")));
  // Copy 0 moved to 1 and copy 1 to 2, while the earlier copy 2 is gone. The shift has to run from
  // the highest number down, or one copy would overwrite the next before it had moved.
  EXPECT_EQ(read_text(numbered_copy_path(log, 1)), "copy0");
  EXPECT_EQ(read_text(numbered_copy_path(log, 2)), "copy1");
  EXPECT_FALSE(fs::exists(numbered_copy_path(log, 3)));
  EXPECT_EQ(read_text(log), "");
  writer.handle(entry("y"));
  EXPECT_EQ(read_text(log), format_line(entry("y")));
}

TEST(LogWriter, UnopenableFileIsReportedOnceAndRecordsAreDropped) {
  TempDir dir;
  fs::create_directory(dir / "quillfern-wendral.log");  // a directory where the file should be
  LogWriter writer(writer_settings_in(dir));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(writer.open());
  // A writer whose open() failed must still accept records; it drops them.
  writer.handle(entry("lost"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Failed to open file: Failed to open log file " +
                              writer.path().string() + ": "))
      << err;
  EXPECT_FALSE(writer.has_file());
}

// What may sit at the log path besides our own file. Each is refused without
// being written to, emptied or narrowed.
TEST(LogWriter, RefusesLinksAndFilesThatAreNotItsOwn) {
  struct Case {
    const char* name;
    // Puts something at `log`; `elsewhere` is another file the daemon's user may write.
    std::function<void(const fs::path& log, const fs::path& elsewhere)> plant;
    // The text expected after the path in the error message.
    std::string reason;
  };
  // Giving a file to another user takes root, so that case is added only then.
  const bool root = ::geteuid() == 0;
  // ELOOP, error 40 on Linux, is what open() reports for a link as the last path component when
  // told not to follow it. The dangling link must also not cause its target to be created. A plain
  // write-only open of the FIFO would block, as nobody reads from it.
  std::vector<Case> cases = {
      {"symbolic link", [](const fs::path& log, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, log);
       }, "Too many levels of symbolic links (os error 40)"},
      {"dangling symbolic link", [](const fs::path& log, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere.string() + ".new", log);
       }, "Too many levels of symbolic links (os error 40)"},
      {"hard link", [](const fs::path& log, const fs::path& elsewhere) {
         fs::create_hard_link(elsewhere, log);
       }, "the file has other hard links"},
      {"FIFO", [](const fs::path& log, const fs::path&) {
         ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
       }, "not a regular file"},
  };
  if (root) {
    cases.push_back({"file of another user", [](const fs::path& log, const fs::path&) {
                       write_text(log, "theirs\n");
                       ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
                       ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                     }, "owned by another user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path elsewhere = dir / "precious";
    write_text(elsewhere, "precious\n");
    // Set by chmod because the umask would strip bits at creation. If the writer narrowed the file
    // through a link, the mode would no longer read 0666.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0666), 0);
    // The limit of 10 bytes is below the length of a single line, so a writer that wrongly
    // accepted the file would rotate it as well.
    LogWriter writer(writer_settings_in(dir, 10));
    c.plant(writer.path(), elsewhere);

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.open());
    writer.handle(entry("not for the planted file"));
    // Comparing the whole output shows that the refused open is reported once and the dropped
    // record adds nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to open file: Failed to open log file " + writer.path().string() + ": " +
                  c.reason + "\n");
    EXPECT_EQ(read_text(elsewhere), "precious\n");
    EXPECT_EQ(log_mode_of(elsewhere), 0666u);
    EXPECT_FALSE(fs::exists(elsewhere.string() + ".new"));
    // The name is a char pointer; without the std::string, == would compare addresses.
    if (std::string(c.name) == "file of another user") {
      EXPECT_EQ(read_text(writer.path()), "theirs\n");
      EXPECT_EQ(log_mode_of(writer.path()), 0666u);
    }
  }
}

TEST(LogWriter, NotesRecordsDroppedOnAFullQueue) {
  TempDir dir;
  LogWriter writer(writer_settings_in(dir));
  ASSERT_TRUE(writer.open());
  // The note is an ordinary line in the log itself, with the time supplied by the caller.
  writer.report_dropped(7, kT0);
  EXPECT_EQ(read_text(writer.path()),
            "2026-03-13 11:36:03.120 WRN quillfern_libwendral::logger: 7 log records dropped: the "
            "log writer fell behind\n");
}

// Points the descriptor this process holds open on `file` at `device`, so that
// its writes meet the device's errors; put_back() restores the file.
class RedirectedFile {
 public:
  // Entries in /proc/self/fd are links to the open files, so the descriptor is found by comparing
  // their targets with the resolved path. The file must already be open in this process, or fd_
  // stays -1 and the check below fails.
  RedirectedFile(const fs::path& file, const char* device) {
    const fs::path want = fs::canonical(file);
    for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
      // With the error code, a link that cannot be read gives an empty path, which matches
      // nothing, instead of throwing.
      std::error_code ec;
      if (fs::read_symlink(link.path(), ec) == want) fd_ = std::stoi(link.path().filename());
    }
    EXPECT_GE(fd_, 0) << "no open descriptor on " << file;
    // The duplicate keeps the original open file alive, with its offset and flags, while fd_
    // points elsewhere.
    saved_ = ::dup(fd_);
    const int dev = ::open(device, O_WRONLY | O_CLOEXEC);
    // dup2 swaps the file behind the same number, so the writer goes on using its descriptor
    // unaware. The device's own descriptor can then be closed.
    EXPECT_EQ(::dup2(dev, fd_), fd_);
    ::close(dev);
  }
  ~RedirectedFile() { put_back(); }
  void put_back() {
    // A negative saved_ means already restored, so the destructor does nothing after an explicit
    // call.
    if (saved_ < 0) return;
    EXPECT_EQ(::dup2(saved_, fd_), fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// A full disk (/dev/full: every write fails with ENOSPC) must not go unnoticed,
// nor flood standard error: the first failure is printed at once, the later
// ones counted and printed at most once per interval, on a later failure or
// success once the interval is over, and at the writer's end.
TEST(LogWriter, FailedWritesAreReportedAtOnceThenCountedPerInterval) {
  TempDir dir;
  common::FakeClock clock;
  // Held by pointer so that the test can destroy the writer inside a capture and see its last
  // report.
  auto writer = std::make_unique<LogWriter>(writer_settings_in(dir), clock);
  ASSERT_TRUE(writer->open());
  const std::string path = writer->path().string();
  const std::string enospc = "No space left on device (os error 28)";
  // One round: move the clock, let some writes fail, then let some succeed, and return what was
  // printed. The inner block ends the redirection before the successful writes begin.
  const auto step = [&](int failures, int successes, common::Seconds advance) {
    ::testing::internal::CaptureStderr();
    clock.advance(advance);
    {
      RedirectedFile full(writer->path(), "/dev/full");
      for (int i = 0; i < failures; ++i) writer->handle(entry("lost"));
    }
    for (int i = 0; i < successes; ++i) writer->handle(entry("kept"));
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(step(1, 0, common::Seconds(0)),
            "Failed to write to log file " + path + ": " + enospc + "; the record is lost\n");
  // At 59 s the three failures are only counted, and the success prints nothing because the
  // interval is still running.
  EXPECT_EQ(step(3, 1, common::Seconds(59)), "");
  // At 60 s the fourth failure ends the interval: 3 + 1 = 4. A new interval starts here.
  EXPECT_EQ(step(1, 0, common::Seconds(1)), "Failed to write to log file " + path +
                                                " 4 more times in 60 s, last: " + enospc +
                                                "; those records are lost\n");
  EXPECT_EQ(step(2, 0, common::Seconds(30)), "");
  // At 120 s a successful write is enough to bring out the two failures counted at 90 s.
  EXPECT_EQ(step(0, 1, common::Seconds(30)), "Failed to write to log file " + path +
                                                 " 2 more times in 60 s, last: " + enospc +
                                                 "; those records are lost\n");
  // A lone failure after a quiet minute reads as a first one.
  EXPECT_EQ(step(1, 0, common::Seconds(60)),
            "Failed to write to log file " + path + ": " + enospc + "; the record is lost\n");
  EXPECT_EQ(step(1, 0, common::Seconds(5)), "");
  ::testing::internal::CaptureStderr();
  // The writer ends 5 s into an interval with one failure counted, which would otherwise go
  // unreported.
  writer.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log file " + path + " 1 more time in 5 s, last: " + enospc +
                "; those records are lost\n");
  // Just the two successful records are in the file, with no trace of the failed ones.
  EXPECT_EQ(read_text(path), format_line(entry("kept")) + format_line(entry("kept")));
}

// handle() runs on this thread, so the promise should be filled before get() is reached. The local
// pointer keeps the promise alive, so a request left unanswered would block here instead of
// raising a broken-promise error.
ExResult<void> copy_via(LogWriter& writer, const std::string& dest, uint32_t uid) {
  auto done = std::make_shared<std::promise<ExResult<void>>>();
  auto outcome = done->get_future();
  writer.handle(CopyLog{dest, uid, done});
  return outcome.get();
}

TEST(LogCopy, OwnUserGetsAPrivateCopyReplacingWhatWasThere) {
  TempDir dir;
  LogWriter writer(writer_settings_in(dir));
  ASSERT_TRUE(writer.open());
  writer.handle(entry("saved"));
  const fs::path dest = dir / "saved.log";
  write_text(dest, "older copy");
  ASSERT_TRUE(copy_via(writer, dest.string(), ::geteuid()).has_value());
  // The old content is gone entirely, neither appended to nor partly overwritten.
  EXPECT_EQ(read_text(dest), format_line(entry("saved")));
  EXPECT_EQ(log_mode_of(dest), 0600u);
}

TEST(LogCopy, ALinkAtTheDestinationIsReplacedNotFollowed) {
  TempDir dir;
  LogWriter writer(writer_settings_in(dir));
  ASSERT_TRUE(writer.open());
  writer.handle(entry("saved"));
  write_text(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "link.log");
  ASSERT_TRUE(copy_via(writer, (dir / "link.log").string(), ::geteuid()).has_value());
  // Opening the destination for writing in the usual way would have gone through the link and
  // overwritten this file.
  EXPECT_EQ(read_text(dir / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "link.log"));
  EXPECT_EQ(read_text(dir / "link.log"), format_line(entry("saved")));
}

TEST(LogCopy, FailuresAreReported) {
  TempDir dir;
  LogWriter writer(writer_settings_in(dir));
  ASSERT_TRUE(writer.open());
  auto missing_dir = copy_via(writer, (dir / "no/such/dir/x.log").string(), ::geteuid());
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().exception_type, ExceptionType::LogFileError);
  EXPECT_NE(missing_dir.error().message.find("Failed to copy log file from "), std::string::npos);
  // Error 2 is ENOENT: missing directories are not created for a copy, unlike those of the log
  // itself.
  EXPECT_NE(missing_dir.error().message.find("(os error 2)"), std::string::npos);

  // The explicit length keeps the zero byte in the string. A C path would end there and name the
  // file "a", so the request has to be refused.
  auto zero_byte = copy_via(writer, std::string("a\0b", 3), ::geteuid());
  ASSERT_FALSE(zero_byte.has_value());
}

TEST(LogCopy, AnotherUserIsRefusedWithoutRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "runs as root: covered by the root-only tests";
  TempDir dir;
  LogWriter writer(writer_settings_in(dir));
  ASSERT_TRUE(writer.open());
  // A uid other than our own. The refusal must also leave no file behind at the destination.
  auto r = copy_via(writer, (dir / "x.log").string(), ::geteuid() + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(dir / "x.log"));
}

}  // namespace
}  // namespace wendral::logger
