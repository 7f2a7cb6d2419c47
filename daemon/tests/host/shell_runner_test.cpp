#include "daemon/src/host/shell_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/host/env.h"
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
  // Without the streams' last line ends, which would leave blank lines in the log.
  EXPECT_EQ(lines[2].message, "shell result: out:3:addr:del:10.0.0.1/32");
  EXPECT_EQ(lines[3].message, "shell error: RTNETLINK answers: Cannot assign");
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

// The probe: `ip` and every other command saw WENDRAL_AUTH_TOKEN. Start-up
// takes it out of the environment; a command never gets it in any case.
TEST(RunShellCommand, ChildrenNeverSeeTheAuthToken) {
  FakePrograms bin;
  bin.add("show-env", "env");
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_EQ(::setenv("WENDRAL_AUTH_TOKEN", token.c_str(), 1), 0);
  ASSERT_EQ(::setenv("WENDRAL_OTHER", "kept", 1), 0);
  auto seen = run_shell_command("show-env");
  const auto taken = env::take_from_process("WENDRAL_AUTH_TOKEN");
  const char* left = std::getenv("WENDRAL_AUTH_TOKEN");
  ::unsetenv("WENDRAL_OTHER");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->find(token), std::string::npos) << *seen;
  EXPECT_NE(seen->find("WENDRAL_OTHER=kept\n"), std::string::npos) << *seen;
  EXPECT_EQ(taken, token);
  EXPECT_EQ(left, nullptr);
  EXPECT_EQ(env::take_from_process("WENDRAL_AUTH_TOKEN"), std::nullopt);
}

TEST(RunShellCommand, StdinIsEmpty) {
  FakePrograms bin;
  bin.add("readin", "cat; echo end");
  auto r = run_shell_command("readin");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "end\n");
}

// A batch on standard input, larger than a pipe holds, and the standard
// error handed back.
TEST(RunShellCommand, InputIsTheCommandsStandardInput) {
  FakePrograms bin;
  bin.add("count", "wc -l; echo oops >&2; exit 1");
  std::string input;
  for (int i = 0; i < 40'000; ++i) input += "route replace 10.0.0.0/8 dev wg0 metric 20\n";
  log::ScopedSink quiet(std::make_shared<log::CaptureSink>());
  auto r = run_shell_command_with_input("count", input);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->output, "40000\n");
  EXPECT_EQ(r->errors, "oops\n");
  EXPECT_EQ(r->status, (ExitStatus{ExitStatus::Kind::Exited, 1}));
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

TEST(RunShellCommand, ReportsHowTheCommandEnded) {
  FakePrograms bin;
  bin.add("ends", R"(echo "$1"; case "$1" in ok) exit 0;; fail) exit 3;; *) kill -TERM $$;; esac)");
  log::ScopedSink quiet(std::make_shared<log::CaptureSink>());
  struct Case {
    const char* line;
    ExitStatus status;
    std::string text;
  };
  const Case cases[] = {
      {"ends ok", {ExitStatus::Kind::Exited, 0}, "exit status 0"},
      {"ends fail", {ExitStatus::Kind::Exited, 3}, "exit status 3"},
      {"ends term", {ExitStatus::Kind::Signaled, SIGTERM}, "killed by signal 15"},
  };
  for (const auto& c : cases) {
    auto r = run_shell_command_with_status(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(r->status, c.status) << c.line;
    EXPECT_EQ(r->status.text(), c.text);
    EXPECT_EQ(r->status.success(), c.status.code == 0) << c.line;
    EXPECT_EQ(r->output, std::string(c.line).substr(5) + "\n");
  }
}

TEST(RunShellCommand, AHungCommandIsKilledWithItsGroupAtTheTimeLimit) {
  FakePrograms bin;
  const std::string pid_file = bin.scratch("helper.pid");
  // A helper in the background keeps the output pipe open after the command
  // itself is gone; both must go.
  bin.add("hang", "sleep 60 & echo $! > '" + pid_file + "'; echo started; sleep 60");
  bin.add("chatter", "while :; do echo x; sleep 0.01; done");
  bin.add("fine", "echo fine");
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink);
  // Long enough for the scripts to start and write their first line on a
  // loaded machine or under an emulator; far below the default 30 s.
  const ShellSettings quick{std::chrono::milliseconds(2500)};

  auto r = run_shell_command_with_status("hang now", quick);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(r->status, (ExitStatus{ExitStatus::Kind::TimedOut, 0}));
  EXPECT_EQ(r->status.text(), "timed out");
  EXPECT_EQ(r->output, "started\n");
  EXPECT_TRUE(sink->contains(
      "Error: hang now did not finish within 2500 ms; it was killed with its process group"));
  const pid_t helper = std::stoi(common::testing::read_text(pid_file));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {  // reaped by init shortly after the kill
    gone = ::kill(helper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the background helper outlived the time-out";

  // A command that keeps writing is bounded the same way.
  r = run_shell_command_with_status("chatter", quick);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.kind, ExitStatus::Kind::TimedOut);
  EXPECT_TRUE(r->output.starts_with("x\n"));

  // The shell lock is free again.
  EXPECT_EQ(run_shell_command("fine").value_or("?"), "fine\n");
  EXPECT_EQ(ShellSettings{}.time_limit, std::chrono::seconds(30));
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
