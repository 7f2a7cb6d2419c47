#pragma once
// A program a test or a benchmark runs beside itself (a fixture's server, the
// daemon itself), and what a process holds in memory. For tests only.
//
// Not thread-safe: one thread owns a ChildProcess.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::testing {

// `args` started with posix_spawnp (the first one looked up in PATH), its
// standard output and error both to `log` (created afresh). Killed (SIGKILL)
// and reaped when dropped, unless it ended before.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  // -1 when it did not start or has been reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const;
  void signal(int number) const;
  // SIGTERM; its exit status (128 + the signal's number when a signal ended
  // it) within `limit`, or none (it is killed when dropped).
  std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
};

// The resident memory of process `pid` (VmRSS); 0 when it cannot be read.
[[nodiscard]] uint64_t resident_bytes(pid_t pid);

}  // namespace common::testing
