// The data path's lanes: several threads of one device read, seal and send
// (SendLanes), several threads of the other receive, open and write
// (ReceiveLanes), two real devices over an in-memory network. Packets of one
// flow must keep their order, on the wire and at the far interface; flows of
// one peer may pass each other; no counter is used twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/endpoint_send.h"
#include "pq_glenwick/src/device/iface_handler.h"
#include "pq_glenwick/src/device/lane_turns.h"
#include "pq_glenwick/src/device/tun_offload.h"
#include "pq_glenwick/src/device/udp_handler.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/test_values.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device {
namespace {

using common::SocketAddress;
using testing::FakeTun;
using testing::FakeUdpSocket;
using testing::MemoryNetwork;
using test_values::ip;
using test_values::sa;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLanes = 4;

// Hands out its packets: read() waits 1 ms and reports EAGAIN when none is
// left (and stops the device once everything was read), try_read reports
// EAGAIN at once.
class QueuedTun final : public TunSocket {
 public:
  explicit QueuedTun(std::function<void()> drained) : drained_(std::move(drained)) {}
  void write(std::span<const uint8_t>) override {}
  common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override {
    auto n = try_read(buffer);
    if (!n) {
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

 private:
  std::function<void()> drained_;
  std::mutex mu_;
  std::deque<Bytes> packets_;
};

void put_be16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// A UDP packet from 10.0.0.1 to 10.0.0.2 of flow `flow` (its source port)
// carrying its number in that flow.
Bytes flow_packet(uint16_t flow, uint32_t number) {
  Bytes p(28 + 200, 0);
  p[0] = 0x45;
  put_be16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  const std::array<uint8_t, 8> addresses{10, 0, 0, 1, 10, 0, 0, 2};
  std::copy(addresses.begin(), addresses.end(), p.begin() + 12);
  put_be16(p, 20, static_cast<uint16_t>(40000 + flow));
  put_be16(p, 22, 9);
  put_be16(p, 24, static_cast<uint16_t>(p.size() - 20));
  common::store_u32_be(p.data() + 28, number);
  return p;
}
uint16_t flow_of(std::span<const uint8_t> p) {
  return static_cast<uint16_t>(((p[20] << 8) | p[21]) - 40000);
}
uint32_t number_of(std::span<const uint8_t> p) { return common::load_u32_be(p.data() + 28); }

// Threads of this process with this name.
size_t lane_threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name ? 1 : 0;
  }
  return n;
}

struct LaneHost {
  LaneHost(testing::Node n, SocketAddress a) : node(std::move(n)), address(a) {}
  testing::Node node;
  SocketAddress address;
  std::shared_ptr<FakeUdpSocket> socket;
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  ReceiveBuffers buffers;
};

class DataPathLanes : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{5218};
  std::shared_ptr<MemoryNetwork> network = std::make_shared<MemoryNetwork>();
  LaneHost a{testing::make_node("wg-a", clock, random), sa("192.0.2.1:51820")};
  LaneHost b{testing::make_node("wg-b", clock, random), sa("192.0.2.2:51820")};

  void SetUp() override {
    for (LaneHost* h : {&a, &b}) {
      h->socket = std::make_shared<FakeUdpSocket>(network, h->address);
      auto d = h->node.device->write();
      d->set_transports(h->socket, nullptr);
      d->set_tun(h->tun);
      DeviceConfig config;
      config.lanes = kLanes;
      d->set_config(config);
    }
    add_peer(a, b, "b", "10.0.0.2/32");
    add_peer(b, a, "a", "10.0.0.1/32");
    // A handshake and a first packet, one receive pass at a time.
    {
      auto d = a.node.device->read();
      const SharedPeer peer = d->find_peer(b.node.public_key);
      auto p = peer->read();
      std::vector<uint8_t> out(65535);
      const auto r = noise::Tunn::encapsulate_locked(*p->current_tunnel(),
                                                     {noise::testing::ip_packet(1)}, out);
      const auto* w = r.get_if<noise::TunnResult::WriteToNetwork>();
      ASSERT_NE(w, nullptr);
      fallback_connectivity::send_to_endpoint(*d, *p, w->packet);
    }
    for (int i = 0; i < 20 && (network->waiting(a.address) + network->waiting(b.address)) > 0;
         ++i) {
      for (LaneHost* h : {&a, &b}) {
        while (network->waiting(h->address) > 0) {
          Device::receive_udp("wg", *h->socket, *h->node.device, *h->tun, h->buffers);
        }
      }
    }
    ASSERT_EQ(b.tun->written().size(), 1u);
  }

  void add_peer(LaneHost& self, const LaneHost& peer, const std::string& name, const std::string& range) {
    PeerUpdate u = testing::add_update(self.node, peer.node, name, {range});
    u.addressinfo = noise::PeerAddressInfo::create(
        std::nullopt, peer.address, std::nullopt, noise::AddressType::Public,
        noise::AddressType::None, noise::PathType::None, {3, 9, 2}, false, clock.wall_now());
    ASSERT_TRUE(self.node.device->write()->update_peer(std::move(u)));
  }

  std::shared_ptr<noise::Session> session(const LaneHost& at, const LaneHost& peer) {
    const SharedTunnel t = at.node.device->read()->find_peer(peer.node.public_key)->read()
                               ->current_tunnel();
    auto tunnel = t->read();
    return *tunnel->session(tunnel->current_session_index() & 7)->read();
  }
};

// Flows in lanes: a's interface threads read 16 flows' packets interleaved
// and send them; on the wire each flow's packets keep their order and every
// counter comes once; b's receive threads write each flow in order, all of
// it. Both sides used all their threads.
TEST_F(DataPathLanes, EachFlowKeepsItsOrderAcrossLanesAndNoCounterRepeats) {
  constexpr uint16_t kFlows = 16;
  constexpr uint32_t kPerFlow = 250;
  const size_t sent_before = network->sent().size();
  auto tun = std::make_shared<QueuedTun>([this] { a.node.device->write()->stop(); });
  std::map<uint16_t, uint32_t> lanes_used;
  for (uint32_t n = 0; n < kPerFlow; ++n) {
    for (uint16_t f = 0; f < kFlows; ++f) {
      tun->push(flow_packet(f, n));
      lanes_used[static_cast<uint16_t>(offload::flow_lane(flow_packet(f, n), kLanes))]++;
    }
  }
  ASSERT_GE(lanes_used.size(), 3u) << "the flows must spread over the lanes";
  {
    auto d = a.node.device->write();
    d->set_tun(tun);
    *d->lan_ip().write() = ip("192.0.2.1");
  }
  size_t sending_threads = 0;
  std::thread sender([&] { register_iface_handler(a.node.device); });
  (void)testing::wait_until([&] {
    sending_threads = std::max(sending_threads, lane_threads_named("iface_lane"));
    return !a.node.device->read()->running();
  });
  sender.join();
  EXPECT_EQ(sending_threads, kLanes - 1);

  // On the wire: counters once each, each flow in order.
  const std::vector<MemoryNetwork::Datagram> all = network->sent();
  const std::shared_ptr<noise::Session> at_b = session(b, a);
  std::set<uint64_t> counters;
  std::map<uint16_t, int64_t> last;
  Bytes plain(65535);
  size_t datagrams = 0;
  for (size_t k = sent_before; k < all.size(); ++k) {
    ++datagrams;
    const auto parsed = noise::ParsedPacket::parse(all[k].bytes);
    ASSERT_TRUE(parsed.has_value());
    const auto* data = parsed->get_if<noise::ParsedPacket::Data>();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(counters.insert(data->packet.counter).second) << data->packet.counter;
    const auto opened = at_b->open_packet(data->packet, plain);
    ASSERT_TRUE(opened.has_value());
    const uint16_t flow = flow_of(*opened);
    const int64_t number = number_of(*opened);
    const auto [it, fresh] = last.try_emplace(flow, -1);
    ASSERT_GT(number, it->second) << "flow " << flow;
    it->second = number;
  }
  EXPECT_EQ(datagrams, size_t{kFlows} * kPerFlow);

  // At b's interface: each flow whole and in order.
  auto exit = std::make_shared<std::atomic<bool>>(false);
  std::thread receiver(udp_handler_thread, b.node.device, b.socket, b.tun, exit,
                       std::function<void()>());
  size_t receiving_threads = 0;
  (void)testing::wait_until([&] {
    receiving_threads = std::max(receiving_threads, lane_threads_named("udp_lane"));
    return b.tun->written().size() == 1 + size_t{kFlows} * kPerFlow;
  });
  exit->store(true);
  receiver.join();
  EXPECT_EQ(receiving_threads, kLanes - 1);
  const std::vector<Bytes> written = b.tun->written();
  ASSERT_EQ(written.size(), 1 + size_t{kFlows} * kPerFlow);
  std::map<uint16_t, uint32_t> next;
  for (size_t k = 1; k < written.size(); ++k) {
    uint32_t& expected = next[flow_of(written[k])];
    ASSERT_EQ(number_of(written[k]), expected) << "flow " << flow_of(written[k]);
    ++expected;
  }
}

// Turns: a lane passes turn after turn in order whatever order the threads
// come in, and each lane moves on by itself.
TEST(LaneTurns, EachLanePassesItsTurnsInOrder) {
  LaneTurns turns(3);
  std::vector<uint64_t> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(turns.take());
  EXPECT_EQ(taken, (std::vector<uint64_t>{0, 1, 2, 3}));
  std::mutex mu;
  std::map<uint32_t, std::vector<uint64_t>> order;
  std::vector<std::thread> threads;
  // Later turns start first.
  for (uint64_t turn = 4; turn-- > 0;) {
    threads.emplace_back([&, turn] {
      for (uint32_t lane = 0; lane < turns.lanes(); ++lane) {
        turns.wait(lane, turn);
        {
          std::lock_guard l(mu);
          order[lane].push_back(turn);
        }
        turns.pass(lane, turn);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (uint32_t lane = 0; lane < 3; ++lane) {
    EXPECT_EQ(order[lane], (std::vector<uint64_t>{0, 1, 2, 3})) << "lane " << lane;
  }
  EXPECT_TRUE(turns.ready(0, 4));
  EXPECT_FALSE(turns.ready(0, 5));
}

}  // namespace
}  // namespace glenwick::device
