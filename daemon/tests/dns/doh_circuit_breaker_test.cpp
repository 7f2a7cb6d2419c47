/*
 * Drives DohCircuitBreaker with a fake clock and checks when it opens, when it lets a retry
 * through and what it logs. The tests feed it failures stamped with the clock's wall time, move
 * the clock, then ask is_open, which is also the call that logs the end of the cooldown. Failures
 * add up until reset clears them, so the order of calls decides the expected counts and log text.
 */
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/log.h"
#include "daemon/src/dns/doh_circuit_breaker.h"

namespace wendral::dns {
namespace {

using common::Seconds;

const char kTrip3[] =
    "DoH circuit breaker tripped after 3 consecutive failures, skipping DoH for 300 seconds";
const char kTrip4[] =
    "DoH circuit breaker tripped after 4 consecutive failures, skipping DoH for 300 seconds";
const char kReset[] = "DoH circuit breaker reset, retrying DoH after 300 second cooldown";

TEST(DohCircuitBreaker, OpensAtTheThirdFailureForThreeHundredSeconds) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  common::FakeClock clock;
  DohCircuitBreaker b;

  b.record_failure(clock.wall_now());
  b.record_failure(clock.wall_now());
  EXPECT_FALSE(b.is_open(clock.wall_now()));
  b.record_failure(clock.wall_now());
  EXPECT_TRUE(b.is_open(clock.wall_now()));
  EXPECT_EQ(sink->count(kTrip3), 1u);
  EXPECT_EQ(sink->lines().back().target, "quillfern_libwendral::dns");
  EXPECT_EQ(sink->lines().back().level, common::log::Level::Warn);

  // A failure while open changes neither the time nor the log.
  const auto tripped = b.tripped_at();
  clock.advance(Seconds(100));
  b.record_failure(clock.wall_now());
  EXPECT_EQ(b.tripped_at(), tripped);
  EXPECT_EQ(sink->lines().size(), 1u);

  // Adds up to 299 only because the failure at 100 s did not restart the cooldown; had it done so,
  // the breaker would still be open at 300.
  clock.advance(Seconds(199));  // 299 s after tripping
  EXPECT_TRUE(b.is_open(clock.wall_now()));
  clock.advance(Seconds(1));
  EXPECT_FALSE(b.is_open(clock.wall_now()));  // half-open
  EXPECT_EQ(sink->count(kReset), 1u);
  // Three failures before the trip plus the one while open, which is counted although it changes
  // nothing else. The end of the cooldown keeps the count.
  EXPECT_EQ(b.consecutive_failures(), 4u);

  // One failure in half-open reopens it at once.
  b.record_failure(clock.wall_now());
  EXPECT_TRUE(b.is_open(clock.wall_now()));
  EXPECT_EQ(sink->count("after 5 consecutive failures"), 1u);

  b.reset();
  EXPECT_FALSE(b.is_open(clock.wall_now()));
  EXPECT_EQ(b.consecutive_failures(), 0u);
}

TEST(DohCircuitBreaker, ASuccessBetweenFailuresKeepsItClosed) {
  common::FakeClock clock;
  DohCircuitBreaker b;
  b.record_failure(clock.wall_now());
  b.record_failure(clock.wall_now());
  b.reset();
  b.record_failure(clock.wall_now());
  b.record_failure(clock.wall_now());
  EXPECT_FALSE(b.is_open(clock.wall_now()));
  EXPECT_FALSE(b.tripped_at());
}

TEST(DohCircuitBreaker, HalfOpenTripReportsTheRunningCount) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  common::FakeClock clock;
  DohCircuitBreaker b;
  for (int i = 0; i < 3; ++i) b.record_failure(clock.wall_now());
  clock.advance(Seconds(300));
  // Called for its effect too: it ends the cooldown, so the next failure trips the breaker anew as
  // number 4.
  EXPECT_FALSE(b.is_open(clock.wall_now()));
  b.record_failure(clock.wall_now());
  EXPECT_EQ(sink->count(kTrip4), 1u);
}

TEST(DohCircuitBreaker, StaysOpenWhileTheClockReadsBeforeTheEpoch) {
  common::FakeClock clock;
  clock.set_wall(Seconds(-5));
  DohCircuitBreaker b;
  for (int i = 0; i < 3; ++i) b.record_failure(clock.wall_now());
  // A wall time of -5 s is stored as 0, so the cooldown ends at 300, not at 295.
  EXPECT_EQ(b.tripped_at(), 0u);
  clock.set_wall(Seconds(-1));
  EXPECT_TRUE(b.is_open(clock.wall_now()));
  clock.set_wall(Seconds(299));
  EXPECT_TRUE(b.is_open(clock.wall_now()));
  clock.set_wall(Seconds(300));
  EXPECT_FALSE(b.is_open(clock.wall_now()));
}

TEST(DohCircuitBreaker, ClockGoingBackwardsKeepsItOpen) {
  common::FakeClock clock;
  DohCircuitBreaker b;
  for (int i = 0; i < 3; ++i) b.record_failure(clock.wall_now());
  // Now lies before the trip; an elapsed time wrapped round to a huge unsigned value would pass
  // for an expired cooldown.
  clock.set_wall(clock.wall_now() - Seconds(3600));
  EXPECT_TRUE(b.is_open(clock.wall_now()));
}

}  // namespace
}  // namespace wendral::dns
