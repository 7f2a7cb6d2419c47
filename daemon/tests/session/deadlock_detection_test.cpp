#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/lock_tracking.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/testing/refused_calls.h"
#include "daemon/src/session/deadlock_detection.h"

namespace wendral::session {
namespace {

using namespace std::chrono_literals;

TEST(DeadlockDetection, SwitchIsOffOnlyForFalseAndZero) {
  const std::map<std::string, bool> cases = {
      {"false", false}, {"0", false}, {"False", true}, {"FALSE", true},
      {"no", true},     {"1", true},  {"", true},      {"true", true},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(deadlock_detection_switch(env::fixed({{"WENDRAL_ENABLE_DEADLOCK_DETECTION", value}})),
              on)
        << '"' << value << '"';
  }
  EXPECT_FALSE(deadlock_detection_switch(env::fixed({})));  // unset counts as "false"
}

TEST(DeadlockDetection, SwitchedOffStartsNothingAndLogsNothing) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  EXPECT_TRUE(start_deadlock_detection(env::fixed({{"WENDRAL_ENABLE_DEADLOCK_DETECTION", "0"}})));
  EXPECT_TRUE(start_deadlock_detection(env::fixed({})));
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_FALSE(common::lock_tracking::enabled());
}

// A detector the system cannot start fails the session start that asked for
// it, with the bookkeeping off again; the process goes on.
TEST(DeadlockDetectionDeathTest, ADetectorThatCannotStartIsAnError) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  EXPECT_EXIT(
      {
        if (!common::testing::refuse_new_threads()) std::_Exit(2);
        const auto started =
            start_deadlock_detection(env::fixed({{"WENDRAL_ENABLE_DEADLOCK_DETECTION", "1"}}));
        std::_Exit(!started && started.error().message == "failed to spawn thread" &&
                           !common::lock_tracking::enabled()
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each record as its text followed by a NUL byte (backtraces span lines).
class PipeSink final : public common::log::Sink {
 public:
  explicit PipeSink(int fd) : fd_(fd) {}
  void write(const common::log::Record& r) override {
    std::string text(r.message);
    text.push_back('\0');
    (void)!::write(fd_, text.data(), text.size());
  }

 private:
  int fd_;
};

common::Mutex<int> g_first;
common::Mutex<int> g_second;

// In a child process: the detector switched on, and two threads that take the
// two locks in opposite order (a deadlock) or in the same order (none). The
// child says "waiting" once its threads are where they stay, then keeps on.
pid_t start_child(bool opposite, int out) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  common::log::set_sink(std::make_shared<PipeSink>(out));
  common::log::set_max_level(common::log::Level::Error);
  if (!start_deadlock_detection(env::fixed({{"WENDRAL_ENABLE_DEADLOCK_DETECTION", "1"}}))) {
    std::_Exit(3);
  }
  auto met = std::make_shared<std::latch>(2);
  for (int i = 0; i < 2; ++i) {
    std::thread([opposite, i, met] {
      common::Mutex<int>& first = opposite && i == 1 ? g_second : g_first;
      common::Mutex<int>& second = opposite && i == 1 ? g_first : g_second;
      if (opposite) {
        auto a = first.lock();
        met->arrive_and_wait();
        auto b = second.lock();  // never returns
      } else {
        // Real waits, but no cycle: both take the locks in one order.
        met->arrive_and_wait();
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
          auto a = first.lock();
          auto b = second.lock();
        }
      }
      std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
  }
  const size_t waiters = opposite ? 2 : 0;
  for (int i = 0; i < 5000 && common::lock_tracking::record_counts().waiters < waiters; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  if (!opposite) std::this_thread::sleep_for(10ms);
  common::log::error("test", "waiting");
  std::this_thread::sleep_for(std::chrono::seconds(30));  // the parent kills it long before
  ::_exit(0);
}

// The records the child logs within `limit` after it said "waiting".
std::vector<std::string> records_after_waiting(int in, std::chrono::milliseconds limit) {
  std::vector<std::string> records;
  std::string pending;
  bool waiting = false;
  auto end = std::chrono::steady_clock::now() + 30s;  // for "waiting" itself
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(in, buf, sizeof(buf));
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    for (size_t nul; (nul = pending.find('\0')) != std::string::npos;) {
      std::string record = pending.substr(0, nul);
      pending.erase(0, nul + 1);
      if (record == "waiting" && !waiting) {
        waiting = true;
        end = std::chrono::steady_clock::now() + limit;
      } else if (waiting) {
        records.push_back(std::move(record));
      }
    }
  }
  return records;
}

TEST(DeadlockDetection, ReportsTwoThreadsWaitingOnEachOther) {
  for (const bool opposite : {true, false}) {
    SCOPED_TRACE(opposite ? "opposite order" : "same order");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = start_child(opposite, fds[1]);
    ASSERT_GT(child, 0);
    ::close(fds[1]);
    // The detector checks once a second.
    const auto records = records_after_waiting(fds[0], 2000ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(fds[0]);
    if (!opposite) {
      EXPECT_TRUE(records.empty()) << records.front();
      continue;
    }
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0], "1 deadlocks detected");
    EXPECT_EQ(records[1], "Deadlock #0");
    for (size_t i : {2u, 4u}) {
      EXPECT_TRUE(records[i].starts_with("Thread Id ")) << records[i];
      EXPECT_TRUE(records[i + 1].starts_with("stack backtrace:\n")) << records[i + 1];
    }
    EXPECT_NE(records[2], records[4]);
  }
}

}  // namespace
}  // namespace wendral::session
