/*
 * Takes the gateway slot's background thread through start, stop and restart, and follows it by
 * the lines it logs. The thread may still be ending when stop() returns, so the tests wait for its
 * exit line.
 */
#include "daemon/src/host/pyxo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.h"

namespace wendral::pyxo {
namespace {
namespace log = common::log;

// Waits (bounded) until `sink` holds `count` lines containing `text`.
bool wait_for_lines(const log::CaptureSink& sink, const char* text, size_t count) {
  // 1000 rounds of 5 ms give up after about five seconds, so a missing line fails the test instead
  // of hanging it.
  for (int i = 0; i < 1000; ++i) {
    if (sink.count(text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(PyxoGateway, RunsWhileTheSlotIsFilledAndEndsWhenEmptied) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink);
  auto slot = GatewaySlot::create(std::chrono::hours(1));  // only stop() can wake it
  ASSERT_TRUE(slot->start());
  ASSERT_TRUE(slot->start());  // already running: no second thread
  EXPECT_TRUE(slot->occupied());
  ASSERT_TRUE(wait_for_lines(*sink, "Doing gateway stuff", 1));
  slot->stop();
  EXPECT_FALSE(slot->occupied());
  ASSERT_TRUE(wait_for_lines(*sink, "Pyxo gateway thread exiting", 1));
  // The exact counts are taken after the exit line. Two calls to start() must have left a single
  // start line.
  EXPECT_EQ(sink->count("Wendral Pyxo gateway thread"), 1u);
  EXPECT_EQ(sink->count("Doing gateway stuff"), 1u);
}

TEST(PyxoGateway, AThreadLetGoDoesNotOutliveARestart) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink);
  auto slot = GatewaySlot::create(std::chrono::hours(1));
  ASSERT_TRUE(slot->start());
  ASSERT_TRUE(wait_for_lines(*sink, "Doing gateway stuff", 1));
  slot->stop();
  // The slot is filled again, perhaps before the old thread has looked, so being occupied cannot
  // be its only sign to go on.
  ASSERT_TRUE(slot->start());  // the old thread must still end
  ASSERT_TRUE(wait_for_lines(*sink, "Pyxo gateway thread exiting", 1));
  // The old thread's next round is an hour away, so the second line comes from the new one.
  ASSERT_TRUE(wait_for_lines(*sink, "Doing gateway stuff", 2));
  slot->stop();
  ASSERT_TRUE(wait_for_lines(*sink, "Pyxo gateway thread exiting", 2));
}

}  // namespace
}  // namespace wendral::pyxo
