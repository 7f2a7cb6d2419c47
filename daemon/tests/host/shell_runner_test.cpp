#include "daemon/src/host/shell_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/tests/host/fake_programs.h"

namespace wendral::routing_linux {
namespace {
namespace log = common::log;
using testing::FakePrograms;

TEST(RunShellCommand, ReturnsStdoutAndLogsBothStreams) {
  FakePrograms bin;
  bin.add("fake-ip",
          R"(echo "out:$#:$1:$2:$3"; echo "RTNETLINK answers: Cannot assign" >&2; exit 2)");
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink);
  auto r = run_shell_command("fake-ip addr del 10.0.0.1/32");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, "out:3:addr:del:10.0.0.1/32\n");
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "Get shell lock");
  EXPECT_EQ(lines[0].level, log::Level::Trace);
  EXPECT_EQ(lines[1].message, "# fake-ip addr del 10.0.0.1/32");
  EXPECT_EQ(lines[2].message, "shell result: out:3:addr:del:10.0.0.1/32\n");
  EXPECT_EQ(lines[3].message, "shell error: RTNETLINK answers: Cannot assign\n");
  EXPECT_EQ(lines[3].level, log::Level::Error);
  for (const auto& l : lines) EXPECT_EQ(l.target, "quillfern_libwendral::routing_linux");
}

TEST(RunShellCommand, SplitsAtEveryBlankWithoutAShell) {
  FakePrograms bin;
  bin.add("args", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  auto r = run_shell_command("args a  $HOME;reboot 'q' *");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "[a][][$HOME;reboot]['q'][*]");
}

TEST(RunShellCommand, StdinIsEmpty) {
  FakePrograms bin;
  bin.add("readin", "cat; echo end");
  auto r = run_shell_command("readin");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "end\n");
}

TEST(RunShellCommand, InvalidUtf8OutputBecomesEmpty) {
  FakePrograms bin;
  bin.add("binary", R"(printf 'ok\377\376')");
  auto r = run_shell_command("binary");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

TEST(RunShellCommand, LargeOutputOnBothStreamsDoesNotDeadlock) {
  FakePrograms bin;
  // 1 MiB on stderr before anything on stdout: more than a pipe holds.
  bin.add("chatty",
          "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  log::ScopedSink quiet(std::make_shared<log::CaptureSink>());
  auto r = run_shell_command("chatty");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1048576u);
}

TEST(RunShellCommand, MissingProgramIsKind19AndTheLockIsFreeAfterwards) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink);
  for (const char* line : {"wendral-no-such-program-xyz arg", " leading-blank"}) {
    auto r = run_shell_command(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().exception_type, ExceptionType::SystemError);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(sink->contains("Error: No such file or directory (os error 2)"));
  FakePrograms bin;
  bin.add("fine", "echo fine");
  EXPECT_EQ(run_shell_command("fine").value_or("?"), "fine\n");
}

TEST(RunShellCommand, CallsFromTwoThreadsNeverOverlap) {
  FakePrograms bin;
  const std::string mark = bin.scratch("running");
  // mkdir is atomic: it fails when another copy is inside the window.
  bin.add("exclusive",
          "mkdir '" + mark + "' 2>/dev/null || echo overlap; sleep 0.02; rmdir '" + mark + "'");
  std::string seen[2];
  auto worker = [&](int i) {
    for (int n = 0; n < 5; ++n) seen[i] += run_shell_command("exclusive").value_or("failed");
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(seen[0], "");
  EXPECT_EQ(seen[1], "");
}

}  // namespace
}  // namespace wendral::routing_linux
