// Two devices in two namespaces joined by a veth pair carry real traffic
// through their TUN interfaces: ping between the overlay addresses for each
// handshake format, and every flow through a device reopened under the same
// interface name.

#include "pq_glenwick/tests/netns/tunnel_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

namespace glenwick::testing {
namespace {

using common::SocketAddress;
using noise::HandshakeMethod;

#define REQUIRE_ROOT() \
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces"

// Three echo requests, all answered (the first waits in the tunnel's queue
// during the handshake). The deadline leaves room for post-quantum
// handshakes in the sanitizer build.
bool ping(const RigEnd& from, const RigEnd& to) {
  const CommandResult r =
      from.ns.exec(fmt::format("ping -c 3 -i 0.2 -W 5 -w 60 {}", to.overlay.to_string()),
                   std::chrono::seconds(90));
  if (r.status != 0) ADD_FAILURE() << r.output;
  return r.status == 0;
}

TEST(TunnelRig, PingCrossesTheTunnelForEveryHandshakeFormat) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    RigLink link;
  };
  const Case cases[] = {
      {"post35 in fragments", {HandshakeMethod::QuillfernPQ, {3, 7, 0}, 900}},
      {"pq35", {HandshakeMethod::QuillfernPQ, {3, 5, 9}, std::nullopt}},
      {"classic", {HandshakeMethod::ClassicWireGuard, {3, 7, 0}, std::nullopt}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig rig(fmt::format("p{}", n++));
    ASSERT_TRUE(rig.open(rig.a) && rig.open(rig.b) && rig.connect(c.link));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ping(rig.a, rig.b));
    EXPECT_TRUE(ping(rig.b, rig.a));
    std::printf("[ %s ] both pings answered in %.1f s\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

TEST(TunnelRig, ADeviceReopenedUnderTheSameNameCarriesEveryFlow) {
  REQUIRE_ROOT();
  const RigLink classic{HandshakeMethod::ClassicWireGuard, {3, 7, 0}, std::nullopt};
  TunnelRig rig("r");
  ASSERT_TRUE(rig.open(rig.a) && rig.open(rig.b) && rig.connect(classic));
  ASSERT_TRUE(ping(rig.a, rig.b));

  {
    auto log = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(log, common::log::Level::Error);
    rig.a.handle.reset();
    EXPECT_FALSE(log->contains("Exiting tunnel"));
  }
  EXPECT_FALSE(rig.a.ns.ip("link show wg18"));
  // The same keys: b knows the new device as the old peer, at its new port.
  ASSERT_TRUE(rig.open(rig.a) && rig.connect(classic));

  // Sixteen flows (source ports): a queue left attached to the interface by
  // the old device would take some of them.
  constexpr int kFlows = 16;
  const auto receiver = rig.b.ns.run(
      [&] { return *device_unix::DirectUdpSocket::open({rig.b.overlay, 0}); });
  const SocketAddress to = *receiver->local_address();
  std::vector<std::shared_ptr<device_unix::DirectUdpSocket>> senders;
  for (int i = 0; i < kFlows; ++i) {
    senders.push_back(rig.a.ns.run(
        [&] { return *device_unix::DirectUdpSocket::open({rig.a.overlay, 0}); }));
  }
  std::set<uint8_t> arrived;
  std::vector<uint8_t> buffer(65535);
  for (int round = 0; round < 20 && arrived.size() < kFlows; ++round) {
    for (int i = 0; i < kFlows; ++i) {
      if (!arrived.contains(static_cast<uint8_t>(i))) {
        (void)senders[i]->send_to(std::vector<uint8_t>{static_cast<uint8_t>(i)}, to);
      }
    }
    for (int wait = 0; wait < 5; ++wait) {  // 100 ms each when nothing comes
      auto r = receiver->recv_from(buffer);
      if (r && r->length == 1) arrived.insert(buffer[0]);
    }
  }
  EXPECT_EQ(arrived.size(), size_t{kFlows});
}

}  // namespace
}  // namespace glenwick::testing
