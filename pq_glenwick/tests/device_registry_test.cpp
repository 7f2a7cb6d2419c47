#include "pq_glenwick/src/device/device_registry.h"

#include <gtest/gtest.h>

#include <utility>

namespace glenwick::device {
namespace {

using Count = std::pair<uint32_t, uint32_t>;

TEST(DeviceRegistry, HandsOutIndicesZeroOneOneOverReleases) {
  DeviceRegistry registry;
  const uint32_t first = registry.register_device();
  EXPECT_EQ(first, 0u);
  registry.release(first);
  // Position 0 is never removed: the next device comes after it.
  const uint32_t second = registry.register_device();
  EXPECT_EQ(second, 1u);
  registry.release(second);
  // The trailing absent entry went, so index 1 is free again.
  EXPECT_EQ(registry.register_device(), 1u);
}

TEST(DeviceRegistry, CountsWorkersOfPresentEntriesOnly) {
  DeviceRegistry registry;
  const uint32_t a = registry.register_device();
  const uint32_t b = registry.register_device();
  registry.device_thread_started(b);
  registry.device_thread_started(b);
  registry.device_thread_exited(b);
  registry.device_thread_exited(a);  // never below 0
  EXPECT_EQ(registry.device_thread_count(a), (Count{0, 0}));
  EXPECT_EQ(registry.device_thread_count(b), (Count{1, 1}));

  // Outside the list and absent entries: ignored, counted as (0, 0).
  registry.device_thread_started(7);
  EXPECT_EQ(registry.device_thread_count(7), (Count{0, 0}));
  registry.release(b);
  registry.device_thread_exited(b);
  EXPECT_EQ(registry.device_thread_count(b), (Count{0, 0}));
  // A new device at the released index starts from 0.
  EXPECT_EQ(registry.register_device(), b);
  EXPECT_EQ(registry.device_thread_count(b), (Count{b, 0}));
}

}  // namespace
}  // namespace glenwick::device
