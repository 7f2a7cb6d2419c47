#pragma once
// CPU time as the benchmarks read it: a process's from getrusage, and each
// thread's of this process from /proc/self/task/<tid>/stat.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

struct CpuSeconds {
  double user = 0;
  double system = 0;
  [[nodiscard]] double total() const { return user + system; }
};

// This process's CPU time so far, all its threads (RUSAGE_SELF), or that of
// its children waited for (RUSAGE_CHILDREN).
inline CpuSeconds rusage_cpu(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

// One thread's name and its CPU seconds so far, user and system.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};

// Every thread of this process, by thread id.
inline std::map<int, ThreadCpu> thread_cpu() {
  std::map<int, ThreadCpu> threads;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The name is in parentheses and may hold spaces and parentheses itself.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: the state (field 3) and so on up to utime (14) and
    // stime (15), in clock ticks.
    std::istringstream rest(line.substr(close + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) rest >> skipped;
    double utime = 0;
    double stime = 0;
    rest >> utime >> stime;
    threads[std::atoi(entry.path().filename().c_str())] = {
        line.substr(open + 1, close - open - 1), (utime + stime) / tick};
  }
  return threads;
}

}  // namespace bench
