#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/random.h"
#include "common/retry_pacing.h"

namespace common {
namespace {

// Over many devices (seeds): every wait lies between half and all of its
// step's value (1 s doubling to 30 s), the waits of one step spread over most
// of that range, and a success starts over at the first step.
TEST(RetryPacing, DoublesToTheLastWithWaitsSpreadOverTheUpperHalf) {
  const std::vector<Millis> steps = {Millis(1000),  Millis(2000),  Millis(4000), Millis(8000),
                                     Millis(16000), Millis(30000), Millis(30000)};
  std::vector<Nanos> lowest(steps.size(), Nanos::max());
  std::vector<Nanos> highest(steps.size(), Nanos::zero());
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    DeterministicRandom random(seed);
    RetryPacing pacing(Seconds(1), Seconds(30));
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < steps.size(); ++i) {
        const Nanos wait = pacing.after_failure(random);
        ASSERT_GE(wait, steps[i] / 2) << "seed " << seed << " step " << i;
        ASSERT_LE(wait, steps[i]) << "seed " << seed << " step " << i;
        lowest[i] = std::min(lowest[i], wait);
        highest[i] = std::max(highest[i], wait);
      }
      pacing.reset();
    }
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    // 400 draws from half a step: the extremes come within a tenth of its ends.
    EXPECT_LT(lowest[i], steps[i] / 2 + steps[i] / 10) << i;
    EXPECT_GT(highest[i], steps[i] - steps[i] / 10) << i;
  }
}

}  // namespace
}  // namespace common
