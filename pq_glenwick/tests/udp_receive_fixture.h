#pragma once
// The fixture of the UDP receive tests (udp_receive_test.cpp,
// udp_receive_lanes_test.cpp): two real devices over an in-memory network.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/tun_socket.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/test_values.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device::udp_receive_testing {

using common::SocketAddress;
using noise::TunnResult;
using testing::FakeTun;
using testing::FakeUdpSocket;
using testing::MemoryNetwork;
using Bytes = std::vector<uint8_t>;
using Datagrams = std::vector<MemoryNetwork::Datagram>;

using test_values::sa;

// Lanes of the tests that run the data path's lanes.
constexpr uint32_t kLanes = 4;

// Hands out its packets, to any thread; with none left try_read reports
// EAGAIN at once, and read calls `drained` (when given), waits 1 ms and
// reports EAGAIN.
class QueuedTun final : public TunSocket {
 public:
  explicit QueuedTun(std::function<void()> drained = {}) : drained_(std::move(drained)) {}
  void write(std::span<const uint8_t>) override {}
  common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override {
    auto n = try_read(buffer);
    if (!n && drained_) {
      drained_();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n;
  }
  common::Result<uint32_t, DeviceError> try_read(std::span<uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    if (packets_.empty()) return common::fail(DeviceError::iface_read(EAGAIN));
    const Bytes p = std::move(packets_.front());
    packets_.pop_front();
    std::copy(p.begin(), p.end(), buffer.begin());
    return static_cast<uint32_t>(p.size());
  }
  void push(Bytes p) {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(p));
  }
  // Queued packets read as the segments of one large offloaded read, which
  // a send lane shares the interface after.
  [[nodiscard]] bool has_buffered() const override {
    std::lock_guard lock(mu_);
    return !packets_.empty();
  }

 private:
  std::function<void()> drained_;
  mutable std::mutex mu_;
  std::deque<Bytes> packets_;
};

struct UdpHost {
  UdpHost(testing::Node n, SocketAddress a) : node(std::move(n)), address(a) {}
  testing::Node node;
  SocketAddress address;
  std::shared_ptr<FakeUdpSocket> socket;
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  ReceiveBuffers buffers;
};

// Two devices that know each other by their public addresses. The peer of b
// at a may send from 10.0.0.2/32, the peer of a at b from 10.0.0.1/32 (the
// source of testing's ip_packet(fill) is 10.0.0.<fill>).
class UdpReceive : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{904};
  std::shared_ptr<MemoryNetwork> network = std::make_shared<MemoryNetwork>();
  UdpHost a{testing::make_node("wg-a", clock, random), sa("192.0.2.1:51820")};
  UdpHost b{testing::make_node("wg-b", clock, random), sa("192.0.2.2:51820")};
  Bytes scratch = Bytes(65535);
  size_t seen_ = 0;

  void SetUp() override {
    for (UdpHost* h : {&a, &b}) {
      h->socket = std::make_shared<FakeUdpSocket>(network, h->address);
      auto d = h->node.device->write();
      d->set_transports(h->socket, nullptr);
      d->set_tun(h->tun);
      // Key-rotation messages are read only by devices with a post-quantum key.
      d->set_pq_private_key(std::make_shared<const common::SecretBytes>(size_t{32}));
    }
    add_peer(a, b, "b", "10.0.0.2/32");
    add_peer(b, a, "a", "10.0.0.1/32");
  }

  void add_peer(UdpHost& self, const UdpHost& peer, const std::string& name,
                const std::string& range, const std::function<void(PeerUpdate&)>& adjust = {}) {
    PeerUpdate u = testing::add_update(self.node, peer.node, name, {range});
    u.addressinfo = noise::PeerAddressInfo::create(
        std::nullopt, peer.address, std::nullopt, noise::AddressType::Public,
        noise::AddressType::None, noise::PathType::None, {3, 9, 2}, false, clock.wall_now());
    if (adjust) adjust(u);
    ASSERT_TRUE(self.node.device->write()->update_peer(std::move(u)));
  }

  static SharedPeer peer_of(const UdpHost& at, const UdpHost& peer) {
    return at.node.device->read()->find_peer(peer.node.public_key);
  }
  static SharedTunnel tunnel_of(const UdpHost& at, const UdpHost& peer) {
    return peer_of(at, peer)->read()->current_tunnel();
  }
  static std::shared_ptr<noise::Session> current_session(const UdpHost& at, const UdpHost& peer) {
    const SharedTunnel t = tunnel_of(at, peer);
    auto tunnel = t->read();
    return *tunnel->session(tunnel->current_session_index() & 7)->read();
  }
  static std::optional<SocketAddress> return_address(const UdpHost& at, const UdpHost& peer) {
    return peer_of(at, peer)->read()->addressinfo().return_address;
  }

  // The interface handler's part: encapsulate one packet for the peer and send it.
  void send(UdpHost& from, const UdpHost& to, const Bytes& packet) {
    auto d = from.node.device->read();
    const SharedPeer peer = d->find_peer(to.node.public_key);
    auto p = peer->read();
    TunnResult r = noise::Tunn::encapsulate_locked(*p->current_tunnel(), {packet}, scratch);
    if (const auto* w = r.get_if<TunnResult::WriteToNetwork>()) {
      fallback_connectivity::send_to_endpoint(*d, *p, w->packet);
    } else if (const auto* ps = r.get_if<TunnResult::WritePackets>()) {
      fallback_connectivity::send_packets_to_endpoint(*d, *p, ps->packets);
    }
  }

  // One receive pass on a transport of `h`.
  void pass(UdpHost& h, UDPSocket& transport) {
    Device::receive_udp(h.node.device->read()->name(), transport, *h.node.device, *h.tun,
                        h.buffers);
  }
  // Receive passes on h's direct socket until nothing waits (bounded).
  void pump(UdpHost& h) {
    for (int i = 0; i < 50 && network->waiting(h.address) > 0; ++i) pass(h, *h.socket);
    ASSERT_EQ(network->waiting(h.address), 0u);
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      if (network->waiting(a.address) == 0 && network->waiting(b.address) == 0) return;
      pump(a);
      pump(b);
    }
    FAIL() << "the network did not settle";
  }
  void connect() {
    send(a, b, noise::testing::ip_packet(1));
    settle();
    ASSERT_EQ(b.tun->written().size(), 1u);
    ASSERT_TRUE(current_session(a, b));
    ASSERT_TRUE(current_session(b, a));
  }
  // Datagrams sent since the last call (from `from` only, when given).
  Datagrams take_sent(std::optional<SocketAddress> from = std::nullopt) {
    auto all = network->sent();
    Datagrams fresh;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (!from || all[i].source == *from) fresh.push_back(all[i]);
    }
    seen_ = all.size();
    return fresh;
  }
  // Protocol data from `from` to `to` with this plaintext, sealed in from's
  // current session and arriving at `to` from `source`.
  void inject_protocol_data(const UdpHost& from, UdpHost& to, const Bytes& plaintext,
                            const SocketAddress& source) {
    Bytes datagram(plaintext.size() + 32);
    auto sealed = current_session(from, to)->encrypt_packet(plaintext, datagram, 5);
    ASSERT_TRUE(sealed.has_value());
    network->send({datagram, source, to.address});
  }
};

}  // namespace glenwick::device::udp_receive_testing
