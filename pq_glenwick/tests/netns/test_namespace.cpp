#include "pq_glenwick/tests/netns/test_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

extern char** environ;

namespace glenwick::testing {

CommandResult run_command(const std::string& command, std::chrono::seconds limit) {
  const std::string line = fmt::format("timeout -k 5 {} {} 2>&1", limit.count(), command);
  CommandResult result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// The reaper: a shell started with the first namespace of a process, in a
// session of its own, that reads a pipe only this process writes to. The pipe
// reaches end-of-file when the process is gone however it ended (a sanitizer
// report halting it, an abort, a crash, ctest's kill on a timeout); then the
// reaper kills what still runs in this process's namespaces (a coturn, a
// daemon) and deletes them. After a clean end there is nothing left to delete.
// Aborts when it cannot start: a test must not make namespaces it could leave.
constexpr const char* kReaperScript =
    "cat >/dev/null\n"
    "for n in $(ip netns list | awk -v p=\"w18-$1-\" 'index($1, p) == 1 { print $1 }'); do\n"
    "  ip netns pids \"$n\" | xargs -r kill -9\n"
    "  ip netns del \"$n\"\n"
    "done\n";

void start_reaper() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    std::perror("test namespace reaper: pipe");
    std::abort();
  }
  const std::string pid = std::to_string(::getpid());
  const char* argv[] = {"sh", "-c", kReaperScript, "reaper", pid.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // No other descriptor of the test (a death test's status pipe, a socket)
  // stays open for as long as the reaper runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Out of the test's process group, which a timeout kills with the test.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t reaper = -1;
  const int rc = ::posix_spawnp(&reaper, "sh", &actions, &attributes,
                                const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    std::fprintf(stderr, "test namespace reaper: cannot start sh (%d)\n", rc);
    std::abort();
  }
  // fds[1] stays open (and unwritten) for the rest of the process's life.
}

}  // namespace

bool TestNamespace::available() { return ::geteuid() == 0; }

TestNamespace::TestNamespace(const std::string& tag)
    : name_(fmt::format("w18-{}-{}", ::getpid(), tag)) {
  {
    // One reaper per process: a forked child (a death test) starts its own.
    static std::mutex mutex;
    static pid_t watched = -1;
    const std::lock_guard<std::mutex> held(mutex);
    if (watched != ::getpid()) {
      start_reaper();
      watched = ::getpid();
    }
  }
  if (run_command("ip netns add " + name_).status != 0) {
    std::fprintf(stderr, "cannot create network namespace %s\n", name_.c_str());
    std::abort();
  }
  fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 || !ip("link set lo up")) {
    std::fprintf(stderr, "cannot use network namespace %s\n", name_.c_str());
    (void)run_command("ip netns del " + name_);
    std::abort();
  }
}

TestNamespace::~TestNamespace() {
  if (fd_ >= 0) ::close(fd_);
  (void)run_command("ip netns del " + name_);
}

bool TestNamespace::ip(const std::string& args) const {
  return run_command("ip -n " + name_ + " " + args).status == 0;
}

CommandResult TestNamespace::exec(const std::string& command, std::chrono::seconds limit) const {
  return run_command("ip netns exec " + name_ + " " + command, limit);
}

void TestNamespace::enter() const {
  if (::setns(fd_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot join network namespace %s\n", name_.c_str());
    std::abort();
  }
}

}  // namespace glenwick::testing
