#include "pq_glenwick/src/datapath/lane_turns.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace glenwick::device {
namespace {

// Turns: a lane passes turn after turn in order whatever order the threads
// come in, and each lane moves on by itself.
TEST(LaneTurns, EachLanePassesItsTurnsInOrder) {
  LaneTurns turns(3);
  std::vector<uint64_t> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(turns.take());
  EXPECT_EQ(taken, (std::vector<uint64_t>{0, 1, 2, 3}));
  std::mutex mu;
  std::map<uint32_t, std::vector<uint64_t>> order;
  std::vector<std::thread> threads;
  // Later turns start first.
  for (uint64_t turn = 4; turn-- > 0;) {
    threads.emplace_back([&, turn] {
      for (uint32_t lane = 0; lane < turns.lanes(); ++lane) {
        turns.wait(lane, turn);
        {
          std::lock_guard l(mu);
          order[lane].push_back(turn);
        }
        turns.pass(lane, turn);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (uint32_t lane = 0; lane < 3; ++lane) {
    EXPECT_EQ(order[lane], (std::vector<uint64_t>{0, 1, 2, 3})) << "lane " << lane;
  }
  EXPECT_TRUE(turns.ready(0, 4));
  EXPECT_FALSE(turns.ready(0, 5));
}

}  // namespace
}  // namespace glenwick::device
