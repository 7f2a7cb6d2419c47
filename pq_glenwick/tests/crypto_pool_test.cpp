// The pool that seals and opens a burst on several cores: every item once,
// whatever the burst's size and however often it runs, and the work really
// spread over threads.

#include "pq_glenwick/src/device/crypto_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace glenwick::device {
namespace {

TEST(CryptoPool, RunsEveryItemOnceAndSpreadsLargeBurstsOverItsHelpers) {
  for (const uint32_t helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    CryptoPool pool(helpers, "test_pool");
    for (int round = 0; round < 40; ++round) {
      for (const size_t count : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{100},
                                 size_t{1000}}) {
        std::vector<std::atomic<int>> hits(count);
        pool.run(count, [&hits](size_t i) { hits[i].fetch_add(1); });
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << count << " " << i;
      }
    }
    // Items slow enough that the helpers wake and take some.
    std::mutex mu;
    std::set<std::thread::id> threads;
    pool.run(64, [&](size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
    });
    if (helpers == 0) {
      EXPECT_EQ(threads.size(), 1u);
      EXPECT_EQ(pool.parallel_bursts(), 0u);
    } else {
      EXPECT_GE(threads.size(), 2u);
      EXPECT_GE(pool.parallel_bursts(), 1u);
    }
  }
}

}  // namespace
}  // namespace glenwick::device
