// The data path's lanes on the UDP receive fixture: bursts sealed by send
// lanes and opened by receive lanes, flows and fragments across lanes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "pq_glenwick/src/datapath/iface_handler.h"
#include "pq_glenwick/src/datapath/receive_lanes.h"
#include "pq_glenwick/src/datapath/send_lanes.h"
#include "pq_glenwick/src/datapath/tun_offload.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/test_values.h"
#include "pq_glenwick/tests/tunnel_pair.h"
#include "pq_glenwick/tests/udp_receive_fixture.h"

namespace glenwick::device {
namespace {

using namespace udp_receive_testing;

// A packet from 10.0.0.1 to 10.0.0.2 whose bytes 40-41 carry its number.
Bytes numbered_packet(uint32_t number, size_t size = 1000) {
  Bytes p = noise::testing::ip_packet(1, size);
  const std::array<uint8_t, 4> to{10, 0, 0, 2};
  std::copy(to.begin(), to.end(), p.begin() + 16);
  p[40] = static_cast<uint8_t>(number >> 8);
  p[41] = static_cast<uint8_t>(number);
  return p;
}

// A burst a send lane reads, seals and sends leaves in the order of its
// packets (one flow, so one lane of four), each with the next counter of the
// session, and arrives whole.
TEST_F(UdpReceive, BurstSealedByALaneKeepsPacketAndCounterOrder) {
  connect();
  take_sent();
  const uint64_t first = current_session(a, b)->next_sending_counter();
  auto tun = std::make_shared<QueuedTun>();
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < 100; ++i) {
    // Sizes vary, so that the sends form several runs.
    packets.push_back(numbered_packet(i, i % 7 == 0 ? 300 : 1000));
    tun->push(packets.back());
  }
  {
    auto d = a.node.device->write();
    d->set_tun(tun);
    *d->lan_ip().write() = test_values::ip("192.0.2.1");
  }
  SendLane lane(std::make_shared<LaneSource>(4));
  ASSERT_TRUE(lane.pass(*a.node.device));
  EXPECT_EQ(lane.fast_rounds(), 1u);

  const Datagrams sent = take_sent(a.address);
  ASSERT_EQ(sent.size(), packets.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(common::load_u64_le(sent[k].bytes.data() + 8), first + k) << "datagram " << k;
  }
  for (size_t i = 0; i < 2 * packets.size() && network->waiting(b.address) > 0; ++i) {
    pass(b, *b.socket);
  }
  const std::vector<Bytes> written = b.tun->written();
  ASSERT_EQ(written.size(), 1 + packets.size());
  EXPECT_EQ(std::vector<Bytes>(written.begin() + 1, written.end()), packets);
}

// A burst a receive lane takes reaches the interface in the order it came, and its replay window ends as one packet after another would leave
// it: a repeat inside the burst or of an earlier one is dropped, a packet
// overtaken by its successor still passes.
TEST_F(UdpReceive, BurstOpenedByALaneKeepsOrderAndRefusesReplays) {
  connect();
  const std::shared_ptr<noise::Session> session = current_session(a, b);
  std::vector<Bytes> datagrams;
  std::vector<Bytes> packets;
  for (uint32_t i = 0; i < 80; ++i) {
    packets.push_back(numbered_packet(i));
    Bytes d(packets.back().size() + 32);
    ASSERT_TRUE(session->encrypt_packet(packets.back(), d, 4).has_value());
    datagrams.push_back(std::move(d));
  }
  // Arrival: 0..39, 3 again, 41, 40, 42..79, 79 again; then, in a second
  // burst, 10 again.
  std::vector<uint32_t> arrival;
  for (uint32_t i = 0; i < 40; ++i) arrival.push_back(i);
  arrival.insert(arrival.end(), {3, 41, 40});
  for (uint32_t i = 42; i < 80; ++i) arrival.push_back(i);
  arrival.push_back(79);
  for (const uint32_t i : arrival) network->send({datagrams[i], a.address, b.address});

  const uint64_t received_before = current_session(b, a)->window_stats().receive_count;
  ReceiveLane lane(std::make_shared<LaneSource>(4), b.tun);
  const std::atomic<bool> exit{false};
  const auto burst_pass = [&] { lane.pass("wg-b", *b.socket, *b.node.device, exit); };
  burst_pass();
  EXPECT_EQ(network->waiting(b.address), 0u);
  network->send({datagrams[10], a.address, b.address});
  burst_pass();

  std::vector<Bytes> expected;
  for (uint32_t i = 0; i < 40; ++i) expected.push_back(packets[i]);
  expected.push_back(packets[41]);
  expected.push_back(packets[40]);
  for (uint32_t i = 42; i < 80; ++i) expected.push_back(packets[i]);
  const std::vector<Bytes> written = b.tun->written();
  ASSERT_EQ(written.size(), 1 + expected.size());
  EXPECT_EQ(std::vector<Bytes>(written.begin() + 1, written.end()), expected);
  EXPECT_EQ(current_session(b, a)->window_stats().receive_count, received_before + 80);
  EXPECT_EQ(return_address(b, a), a.address);
  EXPECT_EQ(lane.fast_bursts(), 2u);
}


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

// A data packet heard from where its peer was heard before changes nothing
// on a peer found alive with every initiation answered; on either receive
// path (one datagram at a time, a lane's burst) it still shows a silent
// peer alive and answers its initiations, and a packet from elsewhere moves
// the return address, where the peer's next datagram then goes.
TEST_F(UdpReceive, APacketFromItsPeerRecordsWhatChangedOnEitherPath) {
  struct Case {
    const char* what;
    uint16_t silent_cycles;  // aliveness cycles without an answer before the packet
    uint32_t unanswered;     // handshake initiations unanswered before it
    bool moved;              // the packet comes from another address
  };
  const std::vector<Case> cases = {
      {"alive, from its return address", 0, 0, false},
      {"silent, from its return address", 3, 0, false},
      {"an initiation unanswered, from its return address", 0, 1, false},
      {"silent with an initiation unanswered", 2, 1, false},
      {"alive, from elsewhere", 0, 0, true},
  };
  connect();
  const SocketAddress elsewhere = sa("192.0.2.99:40000");
  const std::atomic<bool> exit{false};
  for (const bool lanes : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (lanes ? ", a lane's burst" : ", one at a time"));
      clock.advance(common::Seconds(1));
      const common::WallTime checked = clock.wall_now();
      {
        auto e = peer_of(b, a)->read()->endpoint.write();
        e->addressinfo.return_address = a.address;
        e->addressinfo.return_path = noise::PathType::Direct;
        e->addressinfo.unanswered_initiations = c.unanswered;
        e->failoverinfo = c.silent_cycles == 0
                              ? PeerFailoverInfo{0, FailoverStatus::Alive, std::nullopt}
                              : PeerFailoverInfo{c.silent_cycles, FailoverStatus::Unresponsive,
                                                 checked};
      }
      // b sends to a once before, so that its route is chosen and kept.
      take_sent();
      send(b, a, noise::testing::ip_packet(2));
      ASSERT_EQ(take_sent(b.address).size(), 1u);
      pump(a);

      const SocketAddress from = c.moved ? elsewhere : a.address;
      Bytes datagram(200);
      auto sealed =
          current_session(a, b)->encrypt_packet(noise::testing::ip_packet(1), datagram, 4);
      ASSERT_TRUE(sealed.has_value());
      const size_t written = b.tun->written().size();
      network->send({Bytes(sealed->begin(), sealed->end()), from, b.address});
      if (lanes) {
        ReceiveLane lane(std::make_shared<LaneSource>(1), b.tun);
        lane.pass("wg-b", *b.socket, *b.node.device, exit);
        lane.leave();
        EXPECT_EQ(lane.fast_bursts(), 1u);
      } else {
        pump(b);
      }
      ASSERT_EQ(b.tun->written().size(), written + 1);

      {
        auto e = peer_of(b, a)->read()->endpoint.read();
        EXPECT_EQ(e->failoverinfo, (PeerFailoverInfo{0, FailoverStatus::Alive, std::nullopt}));
        EXPECT_EQ(e->addressinfo.unanswered_initiations, 0u);
        EXPECT_EQ(e->addressinfo.return_address, from);
        EXPECT_EQ(e->addressinfo.return_path, noise::PathType::Direct);
      }
      send(b, a, noise::testing::ip_packet(2));
      const Datagrams next = take_sent(b.address);
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0].destination, from);
      // What went elsewhere is nobody's to receive.
      while (network->receive(elsewhere).has_value()) {
      }
      pump(a);
    }
  }
}

// Flows in lanes: a's interface threads read 16 flows' packets interleaved
// and send them; on the wire each flow's packets keep their order and every
// counter comes once; b's receive threads write each flow in order, all of
// it. Both sides used all their threads.
TEST_F(UdpReceive, EachFlowKeepsItsOrderAcrossLanesAndNoCounterRepeats) {
  for (UdpHost* h : {&a, &b}) {
    DeviceConfig config;
    config.lanes = kLanes;
    h->node.device->write()->set_config(config);
  }
  connect();
  constexpr uint16_t kFlows = 16;
  constexpr uint32_t kPerFlow = 250;
  const size_t sent_before = network->sent().size();
  // Counted once the interface is drained, before the stop: every lane,
  // the calling thread's too, names itself only once it runs, which on a
  // busy machine may be after the others have sent everything, and it runs
  // until the stop.
  std::atomic<size_t> sending_threads{0};
  const auto count_and_stop = [this, &sending_threads] {
    (void)testing::wait_until([&] {
      sending_threads = std::max(sending_threads.load(), testing::threads_named("iface_lane"));
      return sending_threads >= kLanes;
    });
    a.node.device->write()->stop();
  };
  auto tun = std::make_shared<QueuedTun>(count_and_stop);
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
    *d->lan_ip().write() = test_values::ip("192.0.2.1");
  }
  std::thread sender([&] { register_iface_handler(a.node.device); });
  (void)testing::wait_until([&] { return !a.node.device->read()->running(); });
  sender.join();
  EXPECT_EQ(sending_threads.load(), kLanes);

  // On the wire: counters once each, each flow in order.
  const std::vector<MemoryNetwork::Datagram> all = network->sent();
  const std::shared_ptr<noise::Session> at_b = current_session(b, a);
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
  (void)testing::wait_until(
      [&] { return b.tun->written().size() == 1 + size_t{kFlows} * kPerFlow; });
  // The lane threads run until the exit flag (see the sending side's count).
  size_t receiving_threads = 0;
  (void)testing::wait_until([&] {
    receiving_threads = std::max(receiving_threads, testing::threads_named("udp_lane"));
    return receiving_threads >= kLanes;
  });
  exit->store(true);
  receiver.join();
  EXPECT_EQ(receiving_threads, kLanes);
  const std::vector<Bytes> written = b.tun->written();
  ASSERT_EQ(written.size(), 1 + size_t{kFlows} * kPerFlow);
  std::map<uint16_t, uint32_t> next;
  for (size_t k = 1; k < written.size(); ++k) {
    uint32_t& expected = next[flow_of(written[k])];
    ASSERT_EQ(number_of(written[k]), expected) << "flow " << flow_of(written[k]);
    ++expected;
  }
}

// An IP fragment may be of any flow of its addresses: among packets of
// flows that take different lanes, a send lane sends a burst holding one in
// the order it was read, counters too, and a receive lane writes such a
// burst in the order it came.
TEST_F(UdpReceive, AFragmentKeepsItsPlaceAmongTheFlowsOfItsAddresses) {
  connect();
  take_sent();
  std::vector<Bytes> packets;
  std::set<uint32_t> lanes_used;
  for (uint32_t n = 0; n < 24; ++n) {
    packets.push_back(flow_packet(static_cast<uint16_t>(n % 4), n));
    lanes_used.insert(offload::flow_lane(packets.back(), kLanes));
    if (n % 5 == 2) packets.back()[6] = 0x20;  // more fragments
    if (n % 5 == 4) put_be16(packets.back(), 6, 0x0010);  // a later fragment
  }
  ASSERT_GE(lanes_used.size(), 2u) << "the flows must take different lanes";

  const uint64_t first = current_session(a, b)->next_sending_counter();
  auto tun = std::make_shared<QueuedTun>();
  for (const Bytes& p : packets) tun->push(p);
  {
    auto d = a.node.device->write();
    d->set_tun(tun);
    *d->lan_ip().write() = test_values::ip("192.0.2.1");
  }
  SendLane send_lane(std::make_shared<LaneSource>(kLanes));
  ASSERT_TRUE(send_lane.pass(*a.node.device));
  send_lane.leave();
  EXPECT_EQ(send_lane.whole_rounds(), 1u);
  const Datagrams sent = take_sent(a.address);
  ASSERT_EQ(sent.size(), packets.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(common::load_u64_le(sent[k].bytes.data() + 8), first + k) << "datagram " << k;
  }

  // The same packets into b, sealed in their order (in place of a's).
  while (network->receive(b.address)) {
  }
  const std::shared_ptr<noise::Session> session = current_session(a, b);
  for (const Bytes& p : packets) {
    Bytes d(p.size() + 32);
    ASSERT_TRUE(session->encrypt_packet(p, d, 4).has_value());
    network->send({d, a.address, b.address});
  }
  const size_t written_before = b.tun->written().size();
  ReceiveLane receive_lane(std::make_shared<LaneSource>(kLanes), b.tun);
  const std::atomic<bool> exit{false};
  for (int i = 0; i < 8 && network->waiting(b.address) > 0; ++i) {
    receive_lane.pass("wg-b", *b.socket, *b.node.device, exit);
  }
  receive_lane.leave();
  const std::vector<Bytes> written = b.tun->written();
  ASSERT_EQ(written.size(), written_before + packets.size());
  EXPECT_EQ(std::vector<Bytes>(written.begin() + static_cast<std::ptrdiff_t>(written_before),
                               written.end()),
            packets);
}

}  // namespace
}  // namespace glenwick::device
