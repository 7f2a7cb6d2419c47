// End to end: two devices in one process exchange IP packets over UDP on
// 127.0.0.1 through their real receive threads, for each handshake format, and
// a handshake flood against one of them is answered with cookie replies while
// the real peer still gets through.

#include "pq_glenwick/tests/loopback_devices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using noise::HandshakeMethod;
using noise::testing::ip_packet;

// Generous for emulated runs (a post-quantum handshake under qemu); a normal
// run takes milliseconds.
constexpr auto kArrival = std::chrono::seconds(60);

// The first packet `n`'s interface received, once it has arrived.
std::optional<Bytes> first_arrival(const LoopbackNode& n) {
  if (!wait_until([&] { return n.tun->count() > 0; }, kArrival)) return std::nullopt;
  return n.tun->written().front();
}

TEST(LoopbackDevices, DeliverAPacketEachWayForEveryHandshakeFormat) {
  struct Case {
    const char* name;
    Link link;
    bool fragmented;  // the initiation (1472 bytes) goes in two 768/704-byte pieces
  };
  const std::vector<Case> cases = {
      {"post35 in two fragments", {HandshakeMethod::QuillfernPQ, {3, 7, 0}, true, 900}, true},
      {"pq35", {HandshakeMethod::QuillfernPQ, {3, 5, 9}, true, std::nullopt}, false},
      {"classic", {HandshakeMethod::ClassicWireGuard, {3, 7, 0}, false, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackDevices net;
    net.connect(c.link);

    // a has no session: the packet waits in the queue while the handshake
    // runs, and leaves when the response arrives.
    const Bytes from_a = ip_packet(1, 120);
    EXPECT_NE(net.send(net.a, net.b, from_a), noise::TunnResult::Tag::Done);
    EXPECT_EQ(first_arrival(net.b), from_a);
    // b's session became usable with a's data; its answer goes straight out.
    const Bytes from_b = ip_packet(2, 1420);
    EXPECT_EQ(net.send(net.b, net.a, from_b), noise::TunnResult::Tag::WriteToNetwork);
    EXPECT_EQ(first_arrival(net.a), from_b);

    // One fragmented message each way (initiation, response) or none.
    const uint8_t fragmented = c.fragmented ? 1 : 0;
    EXPECT_EQ(net.a.node.device->read()->fragment_sequence().peek(), fragmented);
    EXPECT_EQ(net.b.node.device->read()->fragment_sequence().peek(), fragmented);
    // Each side now knows where the other was heard from.
    const auto seen = net.peer_of(net.b, net.a)->read()->addressinfo().return_address;
    EXPECT_EQ(seen, net.a.address);
  }
}

TEST(LoopbackDevices, HandshakeFloodGetsCookieRepliesWhileTheRealPeerConnects) {
  LoopbackDevices net;
  net.connect({HandshakeMethod::ClassicWireGuard, {3, 7, 0}, false, std::nullopt});
  LoopbackNode& x = net.stranger_of(net.a);
  const auto limiter = net.a.node.device->read()->rate_limiter();

  // x knows a's keys (its mac1 is good) but a does not know x.
  Bytes flood_initiation;
  {
    const SharedTunnel t = net.peer_of(x, net.a)->read()->current_tunnel();
    auto guard = t->write();
    Bytes out(65535);
    flood_initiation = noise::testing::single_datagram(noise::handshake::format_handshake_initiation(
        *guard, guard->handshake_method(), guard->cpa_kem(), out, true));
  }
  const uint32_t flood = Device::kDeviceRateLimit + 50;
  for (uint32_t i = 0; i < flood; ++i) {
    ASSERT_EQ(x.udp->send_to(flood_initiation, net.a.address), flood_initiation.size());
    // One at a time, so that no datagram is lost to a full socket buffer.
    ASSERT_TRUE(wait_until([&] { return limiter->count() == i + 1; }));
  }
  uint32_t cookies = 0;
  Bytes buffer(65535);
  for (int i = 0; i < 100 && cookies < 50; ++i) {
    const auto r = x.udp->recv_from(buffer);
    if (!r) continue;
    EXPECT_EQ(r->source, net.a.address);
    EXPECT_EQ(r->length, 64u);
    EXPECT_EQ(buffer[0], 3);  // cookie reply
    ++cookies;
  }
  EXPECT_EQ(cookies, 50u);

  // b's first initiation draws a cookie reply too; a retry keyed with that
  // cookie (mac2) passes the limiter and the queued packet follows.
  const Bytes from_b = ip_packet(2, 100);
  EXPECT_NE(net.send(net.b, net.a, from_b), noise::TunnResult::Tag::Done);
  const bool arrived = wait_until(
      [&] {
        if (net.a.tun->count() > 0) return true;
        net.initiate(net.b, net.a);
        return wait_until([&] { return net.a.tun->count() > 0; }, std::chrono::milliseconds(100));
      },
      kArrival);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(net.a.tun->written().front(), from_b);
  EXPECT_GT(limiter->count(), flood);

  const Bytes from_a = ip_packet(1, 100);
  EXPECT_EQ(net.send(net.a, net.b, from_a), noise::TunnResult::Tag::WriteToNetwork);
  EXPECT_EQ(first_arrival(net.b), from_a);
}

}  // namespace
}  // namespace glenwick::device::testing
