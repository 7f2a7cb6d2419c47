// Worker start-up and the maintenance threads' lifecycle on a fake device.

#include "pq_glenwick/src/device_unix/maintenance_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/log.h"
#include "pq_glenwick/src/device_unix/device_worker.h"
#include "pq_glenwick/src/device_unix/peer_timers_thread.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"

namespace glenwick::device_unix {
namespace {

// The worker's closure shares ownership of held, which makes its use count a probe for whether the
// closure has been destroyed by the time the registry's count drops.
TEST(DeviceWorker, IsCountedOutOnlyAfterItsBodyLetGoOfEverything) {
  DeviceContext context;
  context.registry = std::make_shared<device::DeviceRegistry>();
  context.device_index = context.registry->register_device();
  auto held = std::make_shared<int>(0);
  std::atomic<bool> release{false};
  auto started = spawn_worker(context, [held, &release] {
    // The loop gives up after 5000 sleeps of a millisecond, so the worker ends even if release is
    // never set.
    for (int i = 0; i < 5000 && !release.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(started);
  // Read without waiting, so the worker must be counted by the time spawn_worker returns.
  EXPECT_EQ(context.registry->device_thread_count(0).second, 1u);
  release.store(true);
  ASSERT_TRUE(device::testing::wait_until(
      [&] { return context.registry->device_thread_count(0).second == 0; }));
  // No wait here either: once the thread count is zero, the test's own pointer must be the last
  // one.
  EXPECT_EQ(held.use_count(), 1);
}

// The thread bodies are called directly on the test's thread. They return only because the device
// was stopped first, so stop must come before the loop.
TEST(MaintenanceThreads, EachEndsAtOnceOnAStoppedDevice) {
  common::FakeClock clock;
  common::DeterministicRandom random{4};
  const device::testing::Node node = device::testing::make_node("wg0", clock, random);
  node.device->write()->stop();
  struct Case {
    const char* name;
    void (*body)(const SharedDevice&, common::Millis);
    // False for ip_detection, which must write no start line but still logs its shutdown.
    bool announces;
  };
  const Case cases[] = {
      {"rate_limiter", rate_limiter_thread, true},
      {"ip_detection", ip_detection_thread, false},
      {"peer_timers", peer_timers_thread, true},
      {"global_keepalive", global_keepalive_thread, true},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(log, common::log::Level::Debug);
    c.body(node.device, common::Millis(1));
    EXPECT_EQ(log->count(std::string("THREAD MGMT: Started register_timers - ") + c.name),
              c.announces ? 1u : 0u)
        << c.name;
    EXPECT_EQ(log->count(std::string("Shutting down ") + c.name + " thread"), 1u) << c.name;
  }
}

}  // namespace
}  // namespace glenwick::device_unix
