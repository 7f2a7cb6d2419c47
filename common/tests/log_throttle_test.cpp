#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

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

// Per key: one line per key and window, the rest counted and reported with
// that key's next line; other keys and kinds keep their own budgets; the
// table stays bounded however many keys come.
TEST(LogThrottle, CountsEachKeyOnItsOwnAndStaysBounded) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  FakeClock clock;
  Throttle throttle(clock, 1, Seconds(60), 8);
  for (int tick = 0; tick < 240; ++tick) {  // one minute of 250 ms ticks
    for (const char* peer : {"p1", "p2"}) {
      throttled_for(throttle, peer, Level::Warn, "t", "Endpoint ID not set");
    }
    throttled_for(throttle, "p1", Level::Warn, "t", "Invalid endpoint from VPN module");
    clock.advance(Millis(250));
  }
  EXPECT_EQ(sink->count("Endpoint ID not set"), 2u);
  EXPECT_EQ(sink->count("Invalid endpoint from VPN module"), 1u);
  throttled_for(throttle, "p2", Level::Warn, "t", "Endpoint ID not set");
  const auto lines = sink->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].message,
            "239 more \"Endpoint ID not set\" lines for p2 were not logged");
  EXPECT_EQ(lines.back().message, "Endpoint ID not set");

  // Many keys: entries whose window ended make room.
  for (int i = 0; i < 100; ++i) {
    throttled_for(throttle, fmt::format("k{}", i), Level::Warn, "t", "Endpoint ID not set");
    clock.advance(Seconds(61));
  }
  EXPECT_LE(throttle.size(), 9u);
}

// Ten thousand keys that each repeat a line on every 250 ms pass: their own
// budgets let each one through once a minute, and the cap across keys keeps
// the kind to a few lines a second, each run held back counted in the line
// that follows it. The table stays bounded however many keys come.
TEST(LogThrottle, CapsAKindAcrossAllItsKeys) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  FakeClock clock;
  Throttle throttle(clock, 1, Seconds(60));
  constexpr int kKeys = 10000;
  constexpr int kSeconds = 4;
  for (int tick = 0; tick < kSeconds * 4; ++tick) {
    for (int key = 0; key < kKeys; ++key) {
      throttled_for(throttle, fmt::format("peer-{}", key), Level::Warn, "t",
                    "Endpoint ID not set");
    }
    clock.advance(Millis(250));
  }
  uint64_t written = 0;
  uint64_t counted = 0;
  for (const auto& line : sink->lines()) {
    if (line.message == "Endpoint ID not set") {
      ++written;
    } else {
      const uint64_t n = std::strtoull(line.message.c_str(), nullptr, 10);
      EXPECT_EQ(line.message,
                fmt::format("{} more \"Endpoint ID not set\" lines were not logged", n));
      counted += n;
    }
  }
  EXPECT_EQ(written, uint64_t(Throttle::kAcrossKeysBurst) * kSeconds);
  EXPECT_EQ(sink->lines().size(), written + kSeconds - 1);  // a count with each second's first
  EXPECT_GT(counted, uint64_t(kKeys));
  EXPECT_LE(written + counted, uint64_t(kKeys) * kSeconds * 4);
  EXPECT_LE(throttle.size(), Throttle::kDefaultMaxKinds);
}

}  // namespace
}  // namespace common::log
