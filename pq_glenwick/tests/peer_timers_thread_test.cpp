/*
 * Runs the peer timers loop against an in-memory device and checks that it makes a pass, logs its
 * start and end once, and returns when the device is stopped. The fixture supplies a fake
 * transport and a detected local IP. A value appearing in lan_ip is the sign that a pass has run,
 * so the tests poll that instead of hooking into the loop.
 */
#include "pq_glenwick/src/device_unix/peer_timers_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::device_unix {
namespace {

const common::IpAddress kLocalIp = common::IpAddress::v4({192, 168, 1, 10});

class PeerTimersThread : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{3};
  device::testing::Node node = device::testing::make_node("wg0", clock, random);

  void SetUp() override {
    auto net = std::make_shared<device::testing::MemoryNetwork>();
    auto d = node.device->write();
    d->set_transports(std::make_shared<device::testing::FakeUdpSocket>(
                          net, *common::SocketAddress::parse("192.0.2.1:51820")),
                      nullptr);
    *d->detected_local_ip().write() = kLocalIp;
  }
  bool ticked() const { return node.device->read()->lan_ip().read()->has_value(); }
};

TEST_F(PeerTimersThread, TicksUntilTheDeviceStops) {
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(log, common::log::Level::Debug);
  std::thread worker(peer_timers_thread, node.device, common::Millis(1));
  // Bounded wait for the first pass (the pass itself is immediate).
  for (int i = 0; i < 5000 && !ticked(); ++i) std::this_thread::sleep_for(common::Millis(1));
  // The stop has to come before the join: the loop runs until the device stops, so joining first
  // would hang.
  node.device->write()->stop();
  worker.join();
  EXPECT_TRUE(ticked());
  EXPECT_EQ(log->count("THREAD MGMT: Started register_timers - peer_timers"), 1u);
  EXPECT_EQ(log->count("Shutting down peer_timers thread"), 1u);
}

TEST_F(PeerTimersThread, DoesNothingOnceStopped) {
  node.device->write()->stop();
  peer_timers_thread(node.device, common::Millis(1));  // returns at once
  EXPECT_FALSE(ticked());
}

}  // namespace
}  // namespace glenwick::device_unix
