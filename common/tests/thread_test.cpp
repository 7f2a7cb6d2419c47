#include "common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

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
