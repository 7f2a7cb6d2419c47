#include "pq_glenwick/tests/netns/test_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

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

bool TestNamespace::available() { return ::geteuid() == 0; }

TestNamespace::TestNamespace(const std::string& tag)
    : name_(fmt::format("w18-{}-{}", ::getpid(), tag)) {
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
