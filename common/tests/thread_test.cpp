#include "common/thread.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/testing/refused_calls.h"

namespace common {
namespace {

TEST(StartThread, RunsTheBodyOnAJoinableThread) {
  std::atomic<bool> ran{false};
  auto thread = start_thread([&] { ran = true; });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_TRUE(ran.load());
}

// A process confined to one core (taskset, a cgroup's cpuset) counts that
// core, not every core of the machine. Runs on a thread of its own, whose
// mask is the one narrowed.
TEST(UsableCores, CountsTheCoresThisProcessMayRunOn) {
  std::thread([] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
    const int first = [&] {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) return cpu;
      }
      return -1;
    }();
    ASSERT_GE(first, 0);
    EXPECT_EQ(usable_cores(), static_cast<uint32_t>(CPU_COUNT(&mask)));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(usable_cores(), 1u);
  }).join();
}

// A system out of threads: the start is an error with its reason, not an
// exception that ends the process.
TEST(StartThreadDeathTest, ARefusedStartIsAnError) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  EXPECT_EXIT(
      {
        if (!testing::refuse_new_threads()) std::_Exit(2);
        auto thread = start_thread([] {});
        const bool detached = spawn_detached("refused", [] {});
        std::_Exit(!thread && !thread.error().message.empty() && !detached ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace common
