#include <gtest/gtest.h>

#include <memory>

#include "common/clock.h"
#include "common/log.h"
#include "common/log_throttle.h"

namespace common::log {
namespace {

TEST(LogThrottle, KeepsAFloodToItsBudgetAndReportsWhatItHeldBack) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  FakeClock clock;
  Throttle throttle(clock, 3, Seconds(10));
  for (int i = 0; i < 1000; ++i) {
    throttled(throttle, Level::Error, "t", "Mac error from {}", fmt::format("10.0.0.{}:1", i));
  }
  throttled(throttle, Level::Error, "t", "Warning: Invalid combo of packet type {} with size {}", 7,
            600);
  EXPECT_EQ(sink->count("Mac error from 10.0.0."), 3u);  // one budget for every address
  EXPECT_EQ(sink->count("Invalid combo"), 1u);           // another kind, its own budget

  clock.advance(Millis(9999));
  throttled(throttle, Level::Error, "t", "Mac error from {}", "x");
  EXPECT_EQ(sink->count("Mac error from "), 3u);
  clock.advance(Millis(1));  // a new window
  throttled(throttle, Level::Error, "t", "Mac error from {}", "10.9.9.9:2");
  const auto lines = sink->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].message,
            "998 more \"Mac error from {}\" lines were not logged");
  EXPECT_EQ(lines.back().message, "Mac error from 10.9.9.9:2");
}

}  // namespace
}  // namespace common::log
