// Where the send lanes put a data packet after each change that must move it:
// the peer keeps its direct route between packets (EndpointLock), and no
// packet may leave by a route, a socket or a session that a change retired.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/datapath/send_lanes.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/tests/udp_receive_fixture.h"

namespace glenwick::device {
namespace {

using namespace udp_receive_testing;
using noise::AddressType;
using noise::PathType;

TEST_F(UdpReceive, EachChangeOfRouteOrSessionMovesTheNextDataPacket) {
  // The cached route serves only sends that log nothing about their choice.
  ASSERT_FALSE(common::log::enabled(common::log::Level::Debug,
                                    noise::fallback_connectivity::kLogTarget));
  connect();
  const SocketAddress moved = sa("192.0.2.9:51820");
  const SocketAddress relay_address = sa("198.51.100.1:3478");
  const SocketAddress second_listen = sa("192.0.2.1:51821");
  const SocketAddress b_moved = sa("192.0.2.7:51820");
  auto relay = std::make_shared<FakeUdpSocket>(network, relay_address, UDPSocket::Kind::Relayed);
  auto tun = std::make_shared<QueuedTun>();
  {
    auto d = a.node.device->write();
    d->set_tun(tun);
    *d->lan_ip().write() = test_values::ip("192.0.2.1");
  }
  SendLane lane(std::make_shared<LaneSource>(1));
  const std::shared_ptr<FakeUdpSocket> first_socket = a.socket;
  // A new address record for b at a, written as the text API writes one.
  const auto set_record = [&](std::optional<SocketAddress> public_address) {
    auto d = a.node.device->read();
    auto p = peer_of(a, b);
    p->read()->endpoint.write()->addressinfo = noise::PeerAddressInfo::create(
        std::nullopt, public_address, std::nullopt,
        public_address ? AddressType::Public : AddressType::None, AddressType::None,
        PathType::None, {3, 9, 2}, false, clock.wall_now());
  };
  struct Case {
    const char* what;
    std::function<void()> change;  // at a, before the packet
    size_t sent;                   // datagrams a sends for the packet
    uint8_t type = 4;              // the first one's message type
    SocketAddress from{};
    SocketAddress to{};
    bool delivered = false;  // b writes the packet to its interface
  };
  // From 10.0.0.1 (a's range at b) to 10.0.0.2 (b's range at a), and back.
  Bytes packet = noise::testing::ip_packet(1);
  packet[16] = 10;
  packet[17] = packet[18] = 0;
  packet[19] = 2;
  Bytes back = packet;
  std::swap_ranges(back.begin() + 12, back.begin() + 16, back.begin() + 16);
  const std::vector<Case> cases = {
      {"first packet", [] {}, 1, 4, a.address, b.address, true},
      {"peer's address moves", [&] { set_record(moved); }, 1, 4, a.address, moved},
      {"peer's address back", [&] { set_record(b.address); }, 1, 4, a.address, b.address, true},
      {"relay switched on",
       [&] {
         auto d = a.node.device->write();
         d->set_turn_socket(relay);
         d->set_relay_protocol(Device::kRelayProtocolUdp);
       },
       1, 4, relay_address, b.address, true},
      {"relay switched off",
       [&] { a.node.device->write()->set_relay_protocol(Device::kRelayProtocolNone); }, 1, 4,
       a.address, b.address, true},
      {"listen socket replaced",
       [&] {
         a.socket = std::make_shared<FakeUdpSocket>(network, second_listen);
         a.node.device->write()->set_transports(a.socket, nullptr);
       },
       1, 4, second_listen, b.address, true},
      {"session expired",  // later than the first handshake, whose stamp b keeps
       [&] {
         clock.advance(std::chrono::seconds(6));
         peer_of(a, b)->read()->expire_session();
       },
       1, noise::kHandshakeInitType, second_listen, b.address},
      {"new session",  // b answers at a's address, then gets the packet queued meanwhile
       [&] {
         for (int i = 0; i < 20 && network->waiting(a.address) > 0; ++i) {
           pass(a, *first_socket);
           pump(b);
         }
       },
       1, 4, second_listen, b.address, true},
      {"peer heard from a new address",
       [&] {
         b.node.device->write()->set_transports(
             std::make_shared<FakeUdpSocket>(network, b_moved), nullptr);
         send(b, a, back);
         pass(a, *first_socket);
       },
       1, 4, second_listen, b_moved},
      {"peer heard from there again",
       [&] {
         send(b, a, back);
         pass(a, *first_socket);
       },
       1, 4, second_listen, b_moved},
      {"peer's addresses withdrawn", [&] { set_record(std::nullopt); }, 0},
      {"peer removed",
       [&] {
         set_record(b.address);
         PeerUpdate u;
         u.public_key = b.node.public_key;
         u.remove = true;
         ASSERT_TRUE(a.node.device->write()->update_peer(std::move(u)));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    take_sent();
    const size_t written = b.tun->written().size();
    tun->push(packet);
    ASSERT_TRUE(lane.pass(*a.node.device));
    const Datagrams sent = take_sent();
    ASSERT_EQ(sent.size(), c.sent);
    if (c.sent == 0) continue;
    EXPECT_EQ(sent[0].bytes[0], c.type);
    EXPECT_EQ(sent[0].source, c.from);
    EXPECT_EQ(sent[0].destination, c.to);
    if (c.type == 4 && c.delivered) {
      EXPECT_EQ(common::load_u32_le(sent[0].bytes.data() + 4),
                current_session(b, a)->receiving_index());
    }
    if (c.to == b.address) pump(b);
    const std::vector<Bytes> at_b = b.tun->written();
    ASSERT_EQ(at_b.size(), written + (c.delivered ? 1 : 0));
    if (c.delivered) {
      EXPECT_EQ(at_b.back(), packet);
    }
  }
}

}  // namespace
}  // namespace glenwick::device
