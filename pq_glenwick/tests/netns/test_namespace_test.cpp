// The namespaces a test makes go away with the test process even when it ends
// without running a destructor: a sanitizer report halts the process with
// _exit, an abort or ctest's kill on a timeout leave no chance to clean up.

#include "pq_glenwick/tests/netns/test_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace glenwick::testing {
namespace {

// Whether a namespace whose name ends in "-<tag>" is listed.
bool namespace_listed(const std::string& tag) {
  std::istringstream lines(run_command("ip netns list").output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.ends_with("-" + tag)) return true;
  }
  return false;
}

// The ids of the processes whose command line matches `pattern` (a pgrep
// regular expression that does not match itself, e.g. "[s]leep").
std::vector<std::string> processes(const std::string& pattern) {
  std::istringstream lines(run_command("pgrep -f '" + pattern + "'").output);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Names that carry the test process's id.
std::string dying_tag(pid_t test) { return fmt::format("dies-{}", test); }
std::string sleep_seconds(pid_t test) { return fmt::format("300.{}", test); }

// The dying child: makes a namespace, leaves a sleep running in it and ends
// the way a sanitizer does after its report, with no destructor run.
[[noreturn]] void die_leaving_a_namespace(pid_t test) {
  TestNamespace ns(dying_tag(test));
  const std::string seconds = sleep_seconds(test);
  // Spawned with no descriptor but the standard three: the death test's status
  // pipe must close with this process.
  const char* argv[] = {"ip", "netns", "exec", ns.name().c_str(), "sleep", seconds.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "ip", &actions, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    std::_Exit(1);
  }
  // Until the sleep runs inside (10 s at most).
  for (int i = 0; i < 200 && processes("[s]leep " + seconds).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::_Exit(7);
}

TEST(TestNamespaceReaper, DeletesTheNamespacesOfAProcessThatDiedAndStopsWhatRanInThem) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
  // The child is started by exec, as a test binary is, and runs this body
  // again from its start: it finds the test's id as its parent's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(die_leaving_a_namespace(::getppid()), ::testing::ExitedWithCode(7), "");

  const std::string tag = dying_tag(::getpid());
  const std::string sleeper = "[s]leep " + sleep_seconds(::getpid());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {  // 10 s at most
    gone = !namespace_listed(tag) && processes(sleeper).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(namespace_listed(tag));
  EXPECT_TRUE(processes(sleeper).empty()) << "the sleep still runs";
  // Tidy up after a failure above, so that no run leaves anything behind.
  if (!gone) {
    for (const std::string& pid : processes(sleeper)) (void)run_command("kill -9 " + pid);
    std::istringstream lines(run_command("ip netns list").output);
    std::string line;
    while (std::getline(lines, line)) {
      const std::string name = line.substr(0, line.find(' '));
      if (name.ends_with("-" + tag)) (void)run_command("ip netns del " + name);
    }
  }
}

}  // namespace
}  // namespace glenwick::testing
