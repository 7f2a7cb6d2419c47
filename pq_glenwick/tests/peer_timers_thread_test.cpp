#include "pq_glenwick/src/device_unix/peer_timers_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::device_unix {
namespace {

const common::IpAddress kLocalIp = common::IpAddress::v4({192, 168, 1, 10});

class PeerTimersThread : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{3};
  device::testing::Node node = device::testing::make_node("wg0", clock, random);
  std::shared_ptr<std::atomic<bool>> exit = std::make_shared<std::atomic<bool>>(false);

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

TEST_F(PeerTimersThread, TicksUntilTheExitFlagIsSet) {
  std::thread worker(peer_timers_thread, node.device, exit, common::Millis(1));
  // Bounded wait for the first pass (the pass itself is immediate).
  for (int i = 0; i < 5000 && !ticked(); ++i) std::this_thread::sleep_for(common::Millis(1));
  exit->store(true);
  worker.join();
  EXPECT_TRUE(ticked());
}

TEST_F(PeerTimersThread, DoesNothingOnceStopped) {
  struct Case {
    bool exit;
    bool device_stopped;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    exit->store(c.exit);
    if (c.device_stopped) node.device->write()->stop();
    peer_timers_thread(node.device, exit, common::Millis(1));  // returns at once
    EXPECT_FALSE(ticked());
  }
}

}  // namespace
}  // namespace glenwick::device_unix
