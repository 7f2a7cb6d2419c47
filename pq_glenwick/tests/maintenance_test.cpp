// The maintenance duties: which peer addresses make the global keep-alive
// unnecessary, and the keep-alive check itself on an injected clock, sending
// through a real socket on 127.0.0.1.

#include "pq_glenwick/src/device/maintenance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::device {
namespace {

using common::IpAddress;
using common::SocketAddress;
using device_unix::DirectUdpSocket;

using test_values::sa;

TEST(GlobalKeepalive, PublicAddressRule) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"10.0.0.9", false},      {"172.16.0.1", false},    {"172.31.255.255", false},
      {"192.168.1.20", false},  {"172.32.0.1", true},     {"203.0.113.5", true},
      {"127.0.0.1", true},      {"169.254.1.1", true},    {"100.64.0.1", true},
      {"::", false},            {"::1", false},           {"::ffff:192.0.2.1", false},
      {"64:ff9b:1::1", false},  {"64:ff9b::1", true},     {"100::1", false},
      {"100:0:0:1::1", true},   {"2001:2::1", false},     {"2001:1::1", true},
      {"2001:1::2", true},      {"2001:1::3", false},     {"2001:3::1", true},
      {"2001:4:112::1", true},  {"2001:4:113::1", false}, {"2001:20::1", true},
      {"2001:2f::1", true},     {"2001:30::1", false},    {"2001:200::1", true},
      {"fe80::1", true},        {"fd00::1", true},        {"2001:db8::1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_public_address(*IpAddress::parse(c.address)), c.is_public) << c.address;
  }
}

// A device whose IPv4 listen socket and keep-alive target are real sockets
// on 127.0.0.1, on a fake clock.
class KeepaliveHost {
 public:
  // Port 0 lets the system choose free ports, so the target's real address has to be read back
  // from the socket before it can be stored as the keep-alive address.
  KeepaliveHost() {
    auto socket = DirectUdpSocket::open(sa("127.0.0.1:0"));
    auto target = DirectUdpSocket::open(sa("127.0.0.1:0"));
    // A constructor cannot use ASSERT macros, which return from the function, so a failed open is
    // thrown instead.
    if (!socket || !target) throw std::runtime_error("no socket on 127.0.0.1");
    receiver = *target;
    receiver_at = *receiver->local_address();
    auto d = node.device->write();
    // The second transport stays empty, so without a relay a check can put at most one datagram on
    // the wire.
    d->set_transports(*socket, nullptr);
    *d->global_keepalive_addr().write() = receiver_at;
    d->set_encryption(std::string(Device::kHandshakeMethodSetting), "ClassicWireGuard");
  }

  // ASSERT_TRUE leaves only this helper on failure; the calling test runs on with the failure
  // recorded.
  void add_peer_at(const char* address) {
    SCOPED_TRACE(address);
    testing::Node peer = testing::make_node("peer", clock, random);
    PeerUpdate u = testing::add_update(node, peer, address);
    u.addressinfo = noise::PeerAddressInfo::create(
        sa(address), std::nullopt, std::nullopt, noise::AddressType::Lan,
        noise::AddressType::None, noise::PathType::None, {3, 7, 0}, false, clock.wall_now());
    ASSERT_TRUE(node.device->write()->update_peer(std::move(u)));
  }

  // The datagrams waiting at the target (each read bounded by its time-out).
  std::vector<std::vector<uint8_t>> received() {
    // Reading stops at the first failed read or after ten datagrams. An empty result therefore
    // costs one real time-out, even though the device runs on the fake clock.
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buffer(65535);
    for (int i = 0; i < 10; ++i) {
      auto r = receiver->recv_from(buffer);
      if (!r) break;
      out.emplace_back(buffer.begin(), buffer.begin() + r->length);
    }
    return out;
  }

  void pass(GlobalKeepalive& keepalive) { keepalive.pass(*node.device->read()); }

  // The clock and the random source must be declared before the node, whose initialiser uses both.
  common::FakeClock clock;
  common::DeterministicRandom random{25};
  testing::Node node = testing::make_node("wg0", clock, random);
  std::shared_ptr<DirectUdpSocket> receiver;
  SocketAddress receiver_at;
};

TEST(GlobalKeepaliveCheck, SendsOneZeroByteOnlyAfterMoreThanTheInterval) {
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(log);
  KeepaliveHost h;
  // The interval counts from the time given here, so the first pass, at 0 s, is not due.
  GlobalKeepalive keepalive(h.clock.now());

  h.pass(keepalive);
  h.clock.advance(GlobalKeepalive::kInterval);
  h.pass(keepalive);  // not strictly more than 25 s
  EXPECT_TRUE(h.received().empty());

  // One millisecond makes the elapsed time 25.001 s, the first instant in this test that is past
  // the limit.
  h.clock.advance(common::Millis(1));
  h.pass(keepalive);
  EXPECT_EQ(h.received(), (std::vector<std::vector<uint8_t>>{{0}}));
  EXPECT_EQ(log->count("Sending global keep-alive to " + h.receiver_at.to_string()), 1u);

  // The next check is 25 s later again.
  h.clock.advance(common::Seconds(10));
  // Only 10 s have passed since the send at 25.001 s; a check still counting from the start would
  // see 35.001 s and send again.
  h.pass(keepalive);
  EXPECT_TRUE(h.received().empty());
}

// With a TURN relay a check sends twice to the same address: each line names
// its way, so the two are told apart in the log.
TEST(GlobalKeepaliveCheck, EachSendNamesItsWay) {
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(log);
  KeepaliveHost h;
  auto network = std::make_shared<testing::MemoryNetwork>();
  // The relay writes into the in-memory network, so its datagram never reaches the real target
  // socket and the two sends can be counted apart.
  h.node.device->write()->set_turn_socket(std::make_shared<testing::FakeUdpSocket>(
      network, sa("198.51.100.9:40000"), UDPSocket::Kind::Relayed));
  GlobalKeepalive keepalive(h.clock.now());
  h.clock.advance(GlobalKeepalive::kInterval + common::Millis(1));
  // Set-up may have logged lines of its own, and the comparison below takes the complete list of
  // Info messages.
  log->clear();
  h.pass(keepalive);

  EXPECT_EQ(h.received(), (std::vector<std::vector<uint8_t>>{{0}}));
  const auto relayed = network->sent();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].bytes, std::vector<uint8_t>{0});
  EXPECT_EQ(relayed[0].destination, h.receiver_at);
  const std::string line = "Sending global keep-alive to " + h.receiver_at.to_string();
  // Comparing the whole vector also fixes the order: the listen socket first, then the relay.
  EXPECT_EQ(log->messages_at(common::log::Level::Info),
            (std::vector<std::string>{line + " through the IPv4 listen socket",
                                      line + " through the TURN relay"}));
}

TEST(GlobalKeepaliveCheck, APeerAtAPublicAddressMakesItUnnecessary) {
  struct Case {
    std::vector<const char*> peers;
    bool sends;
  };
  // Two private peers still leave the keep-alive needed. The third row adds one public peer at the
  // end, and that alone stops the send.
  const std::vector<Case> cases = {
      {{}, true},
      {{"192.168.1.20:51820", "10.0.0.9:51820"}, true},
      {{"192.168.1.20:51820", "10.0.0.9:51820", "203.0.113.5:51820"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peers.size());
    // A new host for each row keeps peers and waiting datagrams from carrying over.
    KeepaliveHost h;
    for (const char* at : c.peers) h.add_peer_at(at);
    GlobalKeepalive keepalive(h.clock.now());
    h.clock.advance(GlobalKeepalive::kInterval + common::Millis(1));
    h.pass(keepalive);
    EXPECT_EQ(h.received().size(), c.sends ? 1u : 0u);
  }
}

// The interval has passed and no peer is present, so the cleared target address is what holds the
// send back.
TEST(GlobalKeepaliveCheck, ChecksWithoutATargetSendNothing) {
  KeepaliveHost h;
  *h.node.device->read()->global_keepalive_addr().write() = std::nullopt;
  GlobalKeepalive keepalive(h.clock.now());
  h.clock.advance(GlobalKeepalive::kInterval + common::Millis(1));
  h.pass(keepalive);
  EXPECT_TRUE(h.received().empty());
}

}  // namespace
}  // namespace glenwick::device
