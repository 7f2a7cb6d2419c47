/*
 * Tests the logger as a whole, from the log calls through filter and queue to the file, then the
 * process-wide instance and its crash reports. Logger::start makes an instance that a ScopedSink
 * puts in place for common::log, while init() and shutdown() manage the one for the process.
 * Records are written by way of a queue, so the tests stop the logger or request a copy before
 * they read. Crashes happen in the child process of a death test; the parent then reads the log
 * the child left in the temporary directory.
 */
#include "daemon/src/log/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/testing/testing.h"
#include "common/thread.h"
#include "daemon/src/log/panic.h"

namespace wendral::logger {
namespace {
namespace fs = std::filesystem;
namespace log = common::log;
using common::testing::read_text;
using common::testing::TempDir;

LoggerSettings settings_in(const TempDir& dir) {
  LoggerSettings s;
  s.log_dir = dir.path();
  return s;
}

// A log that was not created reads as empty, so checks for absent text also work when nothing was
// written.
std::string log_text(const TempDir& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "quillfern-wendral.log", ec)) return "";
  return read_text(dir / "quillfern-wendral.log");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Resumes one character after each hit, so overlapping occurrences count separately.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Logger, WritesTheRecordsItsFilterPasses) {
  TempDir dir;
  auto logger = Logger::start("info,glenwick=warn", settings_in(dir));
  {
    // The logger receives records only while this scope lasts, so stop() is called inside it.
    log::ScopedSink scope(logger);
    log::info("quillfern_libwendral::vpn", "vpn info {}", 1);
    log::debug("quillfern_libwendral::vpn", "vpn debug");
    log::warn("glenwick::noise::handshake", "engine warn");
    log::info("glenwick::noise::handshake", "engine info");
    logger->stop();  // drains the queue
  }
  const std::string text = log_text(dir);
  // The leading blank and the line break tie the match to the full tail of a line: tag, target and
  // message.
  EXPECT_EQ(count(text, " INF quillfern_libwendral::vpn: vpn info 1\n"), 1u) << text;
  EXPECT_EQ(count(text, " WRN glenwick::noise::handshake: engine warn\n"), 1u) << text;
  EXPECT_EQ(count(text, "vpn debug"), 0u);
  EXPECT_EQ(count(text, "engine info"), 0u);
}

TEST(Logger, MessagePatternSelectsRecords) {
  TempDir dir;
  auto logger = Logger::start("debug/timeout", settings_in(dir));
  {
    log::ScopedSink scope(logger);
    // Both records pass the debug level, so the pattern alone decides between them.
    log::debug("x", "read timeout");
    log::debug("x", "read failed");
    logger->stop();
  }
  const std::string text = log_text(dir);
  EXPECT_EQ(count(text, "read timeout"), 1u);
  EXPECT_EQ(count(text, "read failed"), 0u);
}

TEST(Logger, SetLevelRebuildsOnlyForANewText) {
  TempDir dir;
  auto logger = Logger::start("error", settings_in(dir));
  EXPECT_FALSE(logger->enabled(log::Level::Info, "x"));

  ::testing::internal::CaptureStderr();
  logger->set_level("a/b/c");
  logger->set_level("a/b/c");  // same text: no rebuild, so no second warning
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Exact comparison, so a second warning from the repeated call would fail the test.
  EXPECT_EQ(err, "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n");
  // The text is remembered although it was rejected; that is how the repeated call can be
  // recognised as nothing new.
  EXPECT_EQ(logger->level_text(), "a/b/c");

  logger->set_level("info");
  EXPECT_TRUE(logger->enabled(log::Level::Info, "x"));
  EXPECT_FALSE(logger->enabled(log::Level::Debug, "x"));
}

// A refused pattern rejects the whole new text, level included. Dropping just the pattern would
// switch to "trace" with no restriction on messages and flood the log.
TEST(Logger, SetLevelKeepsTheFilterWhenThePatternIsRefused) {
  TempDir dir;
  auto logger = Logger::start("info/timeout", settings_in(dir));
  ::testing::internal::CaptureStderr();
  logger->set_level("trace/(unclosed");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("warning: invalid regex filter - ")) << err;
  EXPECT_EQ(logger->level_text(), "info/timeout");
  // Debug would pass if the "trace" part had been taken over.
  EXPECT_FALSE(logger->enabled(log::Level::Debug, "x"));
  {
    log::ScopedSink scope(logger);
    log::info("x", "read timeout");
    log::info("x", "read failed");
    logger->stop();
  }
  const std::string text = log_text(dir);
  EXPECT_EQ(count(text, "read timeout"), 1u) << text;
  EXPECT_EQ(count(text, "read failed"), 0u) << text;
}

TEST(Logger, LogCopyHoldsEverythingLoggedBeforeTheRequest) {
  TempDir dir;
  auto logger = Logger::start("info", settings_in(dir));
  log::ScopedSink scope(logger);
  for (int i = 0; i < 200; ++i) log::info("x", "line {}", i);
  const fs::path dest = dir / "copy.log";
  // Taken without stop(): the copy has to wait its turn behind the 200 queued records, so even the
  // last one must be in it.
  ASSERT_TRUE(logger->copy_log(dest.string(), ::geteuid()).has_value());
  EXPECT_EQ(count(read_text(dest), "x: line 199\n"), 1u);
}

TEST(Logger, NothingIsWrittenOrCopiedAfterStop) {
  TempDir dir;
  auto logger = Logger::start("info", settings_in(dir));
  log::ScopedSink scope(logger);
  logger->stop();
  log::info("x", "too late");
  EXPECT_EQ(count(log_text(dir), "too late"), 0u);
  // Must return an error; waiting for a writer that has ended would hang the caller.
  EXPECT_FALSE(logger->copy_log((dir / "c.log").string(), ::geteuid()).has_value());
}

TEST(ProcessLogger, InitSetLevelCopyAndShutdown) {
  TempDir dir;
  // init() and shutdown() change the sink of the whole process, so this scope confines the change
  // to the test.
  log::ScopedSink restore(std::make_shared<log::CaptureSink>());
  // With no logger installed, the request fails at once.
  EXPECT_FALSE(request_log_copy((dir / "none.log").string(), ::geteuid()).has_value());

  init("warn", settings_in(dir));
  ASSERT_TRUE(installed());
  // The global level stays fully open although the filter says "warn". The filter alone decides,
  // so set_level can later let more through.
  EXPECT_EQ(log::max_level(), log::Level::Trace);
  log::info("x", "hidden");
  set_level("info");
  log::info("x", "shown");
  ASSERT_TRUE(request_log_copy((dir / "saved.log").string(), ::geteuid()).has_value());
  shutdown();
  EXPECT_FALSE(installed());
  // Logging after shutdown must be harmless and must not reach the file.
  log::error("x", "after shutdown");

  const std::string text = log_text(dir);
  EXPECT_EQ(count(text, "hidden"), 0u);
  EXPECT_EQ(count(text, "INF x: shown\n"), 1u);
  EXPECT_EQ(count(text, "after shutdown"), 0u);
  EXPECT_EQ(count(read_text(dir / "saved.log"), "shown"), 1u);
}

// A panic aborts without a shutdown, so its report has to be in the file before the process ends.
// The empty pattern of the death test accepts any output, and the real checks are made on the log.
TEST(PanicReport, NamesThreadPlaceAndReasonThenAborts) {
  TempDir dir;
  EXPECT_DEATH(
      {
        init("error", settings_in(dir));
        panic("registry slot vanished");
      },
      "");
  const std::string text = log_text(dir);
  EXPECT_NE(text.find(" ERR panic: thread 'main' panicked at 'registry slot vanished': "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("logger_test.cpp:"), std::string::npos);
  EXPECT_NE(text.find("stack backtrace:"), std::string::npos);
}

TEST(PanicReport, SecondLoggerIsABrokenInvariant) {
  TempDir dir;
  EXPECT_DEATH(
      {
        init("error", settings_in(dir));
        init("error", settings_in(dir));
      },
      "");
  // The second init() panics while the first logger is still in place, so the report ends up in
  // the first one's file.
  EXPECT_NE(log_text(dir).find("panicked at 'Failed to set logger'"), std::string::npos);
}

// An exception that leaves a thread function ends in std::terminate, where the throwing place is
// no longer known; hence "<unknown>:0". The name set inside the thread shows which one failed.
TEST(PanicReport, UncaughtExceptionOnANamedThread) {
  TempDir dir;
  EXPECT_DEATH(
      {
        init("error", settings_in(dir));
        std::thread([] {
          common::set_current_thread_name("ct_vpn_start");
          throw std::runtime_error("boom");
        }).join();
      },
      "");
  EXPECT_NE(log_text(dir).find("thread 'ct_vpn_start' panicked at 'boom': <unknown>:0"),
            std::string::npos)
      << log_text(dir);
}

// The report must not change how the process ends: the parent still has to see death by SIGSEGV,
// not an abort or a normal exit.
TEST(PanicReport, SegmentationFaultIsLoggedBeforeTheProcessDies) {
  TempDir dir;
  EXPECT_EXIT(
      {
        init("error", settings_in(dir));
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string text = log_text(dir);
  EXPECT_NE(text.find(" ERR panic: thread 'main' panicked at 'Segmentation fault'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("stack backtrace:"), std::string::npos);
}

// The writer refuses the link at startup, so there is no open log when the signal arrives. The
// crash report must not open the path by itself and write through the link.
TEST(PanicReport, SegmentationFaultReportDoesNotFollowALinkAtTheLogPath) {
  TempDir dir;
  const fs::path elsewhere = dir / "precious";
  common::testing::write_text(elsewhere, "precious\n");
  fs::create_symlink(elsewhere, dir / "quillfern-wendral.log");
  EXPECT_EXIT(
      {
        init("error", settings_in(dir));
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_text(elsewhere), "precious\n");
}

// The spec names only the vpn target, so a record with the target "panic" is filtered out even for
// a crash.
TEST(PanicReport, SegmentationFaultReportFollowsTheFilter) {
  TempDir dir;
  EXPECT_EXIT(
      {
        init("quillfern_libwendral::vpn", settings_in(dir));
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(log_text(dir).find("panicked"), std::string::npos);
}

}  // namespace
}  // namespace wendral::logger
