// The interface handler over fakes: a scripted interface that hands out
// packets (and can stop the device between reads), peers whose datagrams
// land on an in-memory network, one peer per endpoint address.

#include "pq_glenwick/src/datapath/iface_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/secret.h"
#include "pq_glenwick/src/datapath/send_lanes.h"
#include "pq_glenwick/src/noise/membership_database.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/test_values.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device {
namespace {

using common::IpAddress;
using common::SocketAddress;
using Bytes = std::vector<uint8_t>;

using test_values::sa;
using test_values::ip;

// An IP packet of `size` bytes (at least the header) to `to`, by its family.
Bytes packet_to(const IpAddress& to, size_t size = 0) {
  const size_t header = to.is_v4() ? 20 : 40;
  Bytes p(std::max(size, header + 8), 0);
  p[0] = to.is_v4() ? 0x45 : 0x60;
  std::copy(to.bytes().begin(), to.bytes().end(), p.begin() + (to.is_v4() ? 16 : 24));
  return p;
}

Bytes first(Bytes packet, size_t n) {
  packet.resize(n);
  return packet;
}

// Hands out its packets one per read; with none left a read waits 1 ms and
// reports EAGAIN. `on_read` runs inside each read with the read's number
// (from 1), while the handler holds no lock.
class ScriptedTun final : public TunSocket {
 public:
  void write(std::span<const uint8_t>) override {}
  common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override {
    const uint32_t n = ++reads_;
    if (on_read) on_read(n);
    if (fail_with != 0) return common::fail(DeviceError::iface_read(fail_with));
    std::optional<Bytes> next;
    {
      std::lock_guard lock(mu_);
      if (!packets_.empty()) {
        next = std::move(packets_.front());
        packets_.pop_front();
      }
    }
    if (!next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return common::fail(DeviceError::iface_read(EAGAIN));
    }
    // A packet longer than the buffer is cut, as a TUN read cuts it.
    const size_t n_copied = std::min(next->size(), buffer.size());
    std::copy_n(next->begin(), n_copied, buffer.begin());
    return static_cast<uint32_t>(n_copied);
  }
  // With `ready_reads`, try_read hands out what is queued as read does (no
  // wait when nothing is), so the handler batches as on a busy interface.
  common::Result<uint32_t, DeviceError> try_read(std::span<uint8_t> buffer) override {
    {
      std::lock_guard lock(mu_);
      if (!ready_reads || packets_.empty()) return common::fail(DeviceError::iface_read(EAGAIN));
    }
    return read(buffer);
  }
  void push(Bytes p) {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(p));
  }
  [[nodiscard]] uint32_t reads() const { return reads_.load(); }

  std::function<void(uint32_t)> on_read;
  std::atomic<int32_t> fail_with{0};  // every read fails with this errno
  bool ready_reads = false;

 private:
  std::mutex mu_;
  std::deque<Bytes> packets_;
  std::atomic<uint32_t> reads_{0};
};

// A device with a LAN address (unless told otherwise) whose peers speak the
// classic handshake: the first packet to a peer without a session sends one
// initiation to the peer's endpoint.
struct Harness {
  explicit Harness(bool lan_address = true) {
    auto d = self.device->write();
    d->set_transports(std::make_shared<testing::FakeUdpSocket>(network, sa("192.0.2.1:51820")),
                      nullptr);
    d->set_tun(tun);
    d->set_encryption(std::string(Device::kHandshakeMethodSetting), "ClassicWireGuard");
    if (lan_address) *d->lan_ip().write() = ip("192.0.2.1");
  }

  // A peer reached at `endpoint`, owning `ranges`.
  testing::Node add_peer(const std::string& name, const char* endpoint,
                         const std::vector<std::string>& ranges) {
    testing::Node peer = testing::make_node(name, clock, random);
    PeerUpdate u = testing::add_update(self, peer, name, ranges);
    u.addressinfo = noise::PeerAddressInfo::create(
        sa(endpoint), std::nullopt, std::nullopt, noise::AddressType::Lan, noise::AddressType::None,
        noise::PathType::None, {3, 7, 0}, false, clock.wall_now());
    EXPECT_TRUE(self.device->write()->update_peer(std::move(u)));
    return peer;
  }

  [[nodiscard]] std::vector<Bytes> sent_to(const char* endpoint) const {
    std::vector<Bytes> out;
    for (const auto& d : network->sent()) {
      if (d.destination == sa(endpoint)) out.push_back(d.bytes);
    }
    return out;
  }

  // Runs the handler on this thread over `packets`; the device stops at the
  // read after the last one, so each packet is handled.
  void run(const std::vector<Bytes>& packets) {
    for (const Bytes& p : packets) tun->push(p);
    const uint32_t last = static_cast<uint32_t>(packets.size()) + 1;
    tun->on_read = [this, last](uint32_t n) {
      if (n >= last) self.device->write()->stop();
    };
    register_iface_handler(self.device);
  }

  common::FakeClock clock;
  common::DeterministicRandom random{18};
  testing::Node self = testing::make_node("wg0", clock, random);
  std::shared_ptr<testing::MemoryNetwork> network = std::make_shared<testing::MemoryNetwork>();
  std::shared_ptr<ScriptedTun> tun = std::make_shared<ScriptedTun>();
};

TEST(IfaceHandler, PacketsWithoutADestinationEndTheBatch) {
  struct Case {
    const char* what;
    Bytes packet;
    bool ends_batch;
  };
  Bytes version5 = packet_to(ip("10.0.0.1"));
  version5[0] = 0x55;
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"version 5", version5, true},
      {"19-byte IPv4", first(packet_to(ip("10.0.0.1")), 19), true},
      {"39-byte IPv6", first(packet_to(ip("2001:db8::1")), 39), true},
      {"20-byte IPv4 without a route", first(packet_to(ip("10.0.0.1")), 20), false},
  };
  // The plain path reads batches; the lanes (offloads) look at the running
  // flag before every burst, and a read that waited is a burst of its own.
  for (const bool offloads : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (offloads ? ", lanes" : ", plain"));
      auto log = std::make_shared<common::log::CaptureSink>();
      common::log::ScopedSink scope(log, common::log::Level::Debug);
      Harness h;
      {
        auto d = h.self.device->write();
        DeviceConfig config;
        config.offloads = offloads;
        d->set_config(config);
      }
      h.tun->push(c.packet);
      // Stopped during the first read: only the outer loop's check sees it;
      // within the batch the next read comes at once.
      h.tun->on_read = [&h](uint32_t n) {
        if (n == 1) h.self.device->write()->stop();
      };
      register_iface_handler(h.self.device);
      EXPECT_EQ(h.tun->reads(), c.ends_batch || offloads ? 1u : 2u);
      EXPECT_EQ(log->count("IFACE: Address not found"), c.ends_batch ? 1u : 0u);
      EXPECT_EQ(log->count("Shutting down iface handler thread"), 1u);
    }
  }
}

TEST(IfaceHandler, LooksAtTheRunningFlagEveryHundredPackets) {
  Harness h;
  for (int i = 0; i < 150; ++i) h.tun->push(packet_to(ip("198.51.100.1")));
  h.tun->on_read = [&h](uint32_t n) {
    if (n == kIfaceBatch) h.self.device->write()->stop();
  };
  register_iface_handler(h.self.device);
  EXPECT_EQ(h.tun->reads(), kIfaceBatch);
}

TEST(IfaceHandler, RoutesUnicastByTheMostSpecificRangeAndMulticastOnlyToListeners) {
  struct Case {
    const char* what;
    IpAddress to;
    const char* reaches;  // the endpoint that gets an initiation; nullptr: none
  };
  const std::vector<Case> cases = {
      {"/0 catches the rest", ip("8.8.8.8"), "192.0.2.10:1"},
      {"/8 over /0", ip("10.1.2.3"), "192.0.2.11:1"},
      {"IPv6 range", ip("2001:db8::5"), "192.0.2.12:1"},
      {"IPv6 without a range", ip("2002::1"), nullptr},
      {"multicast with forwarding off, though /4 covers it", ip("224.0.0.251"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    (void)h.add_peer("any", "192.0.2.10:1", {"0.0.0.0/0"});
    (void)h.add_peer("ten", "192.0.2.11:1", {"10.0.0.0/8"});
    (void)h.add_peer("six", "192.0.2.12:1", {"2001:db8::/32"});
    (void)h.add_peer("mcast", "192.0.2.13:1", {"224.0.0.0/4"});
    h.run({packet_to(c.to)});
    for (const char* endpoint : {"192.0.2.10:1", "192.0.2.11:1", "192.0.2.12:1", "192.0.2.13:1"}) {
      const bool expected = c.reaches != nullptr && std::string(c.reaches) == endpoint;
      EXPECT_EQ(h.sent_to(endpoint).size(), expected ? 1u : 0u) << endpoint;
    }
  }
}

TEST(IfaceHandler, ForwardsMulticastToEachListenerThatIsAPeer) {
  struct Case {
    const char* group;
  };
  for (const Case c : {Case{"239.1.2.3"}, Case{"ff02::1"}}) {
    SCOPED_TRACE(c.group);
    auto log = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(log, common::log::Level::Trace);
    Harness h;
    const testing::Node k2 = h.add_peer("k2", "192.0.2.20:1", {"10.9.0.0/16"});
    noise::MembershipDatabase::Listener k1{};
    k1.fill(0x11);  // no peer has this key
    {
      auto d = h.self.device->write();
      d->set_multicast_forwarding(true);
      auto db = d->multicast_db()->write();
      noise::mcast_database_update(*db, ip(c.group), k1, true);
      noise::mcast_database_update(*db, ip(c.group), k2.cert->public_key().as_bytes(), true);
    }
    h.run({packet_to(ip(c.group)), packet_to(ip("239.9.9.9"))});
    EXPECT_EQ(log->count("Could not find destination for peer cert key [17, 17"), 1u);
    EXPECT_EQ(log->count("No listeners for this mcast"), 1u);  // 239.9.9.9
    EXPECT_EQ(h.sent_to("192.0.2.20:1").size(), 1u);
  }
}

TEST(IfaceHandler, SendsWritePacketsInOrder) {
  Harness h;
  const testing::Node peer = h.add_peer("p", "192.0.2.30:1", {"10.0.0.2/32"});
  noise::TunnResult::WritePackets list;
  for (uint8_t i = 1; i <= 3; ++i) list.packets.push_back({4, 0, 0, 0, i});
  {
    auto d = h.self.device->read();
    const SharedPeer shared = d->find_peer(peer.public_key);
    ASSERT_TRUE(shared);
    act_on_encapsulation(*d, *shared->read(), noise::TunnResult(list));
  }
  EXPECT_EQ(h.sent_to("192.0.2.30:1"), list.packets);
}

// Read again after each failure, never sooner than a tenth of a second
// later, on the plain path and on the lanes: each gap between two reads is
// timed, so a slow machine (a late start, a long sleep) can only widen the
// gaps the test checks from below.
TEST(IfaceHandler, ABrokenInterfaceIsReadAtMostTenTimesASecond) {
  for (const bool offloads : {false, true}) {
    SCOPED_TRACE(offloads ? "lanes" : "plain");
    auto log = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(log);
    Harness h;
    {
      auto d = h.self.device->write();
      DeviceConfig config;
      config.offloads = offloads;
      d->set_config(config);
    }
    h.tun->fail_with = EBADF;
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> read_at;
    h.tun->on_read = [&](uint32_t) {
      std::lock_guard lock(mu);
      read_at.push_back(std::chrono::steady_clock::now());
    };
    std::thread handler(register_iface_handler, h.self.device);
    EXPECT_TRUE(
        testing::wait_until([&] { return h.tun->reads() >= 4; }, std::chrono::minutes(1)));
    h.self.device->write()->stop();
    handler.join();
    std::lock_guard lock(mu);
    ASSERT_GE(read_at.size(), 4u);
    for (size_t i = 1; i < read_at.size(); ++i) {
      EXPECT_GE(read_at[i] - read_at[i - 1], std::chrono::milliseconds(100)) << "read " << i + 1;
    }
    EXPECT_EQ(log->count(fmt::format("Fatal read error on tun interface: errno {}", EBADF)),
              h.tun->reads());
  }
}

TEST(IfaceHandler, ReadsNothingBeforeTheDeviceHasALanAddress) {
  Harness h(false);
  h.tun->push(packet_to(ip("10.0.0.1")));
  std::thread handler(register_iface_handler, h.self.device);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h.tun->reads(), 0u);
  *h.self.device->read()->lan_ip().write() = ip("192.0.2.1");
  EXPECT_TRUE(testing::wait_until([&] { return h.tun->reads() > 0; }));
  h.self.device->write()->stop();
  handler.join();
}

// The interface's MTU can be raised after the device is built (bring-up sets
// the configured one): packets larger than the MTU the device was built with
// still cross whole.
TEST(IfaceHandler, CarriesPacketsLargerThanTheMtuTheDeviceWasBuiltWith) {
  testing::LoopbackDevices net;
  net.connect({noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0}, false, std::nullopt});
  ASSERT_LT(net.a.node.device->read()->mtu(), 1500u);
  // A first packet runs the handshake.
  Bytes hello = noise::testing::ip_packet(1, 100);
  (void)net.send(net.a, net.b, hello);
  ASSERT_TRUE(testing::wait_until([&] { return net.b.tun->count() == 1; }, std::chrono::seconds(30)));

  auto tun = std::make_shared<ScriptedTun>();
  std::vector<Bytes> sent;
  for (const size_t size : {size_t{1500}, size_t{4000}, size_t{9000}}) {
    Bytes big = noise::testing::ip_packet(1, size);
    const std::array<uint8_t, 4> to{10, 0, 0, 2};
    std::copy(to.begin(), to.end(), big.begin() + 16);
    tun->push(big);
    sent.push_back(std::move(big));
  }
  const auto last = static_cast<uint32_t>(sent.size()) + 1;
  tun->on_read = [&net, last](uint32_t n) {
    if (n >= last) net.a.node.device->write()->stop();
  };
  {
    auto d = net.a.node.device->write();
    d->set_tun(tun);
    *d->lan_ip().write() = ip("127.0.0.1");
  }
  register_iface_handler(net.a.node.device);
  ASSERT_TRUE(testing::wait_until([&] { return net.b.tun->count() == 1 + sent.size(); }));
  const std::vector<Bytes> written = net.b.tun->written();
  EXPECT_EQ(std::vector<Bytes>(written.begin() + 1, written.end()), sent);
}

// A burst of packets for a multicast group with many listeners is sealed
// and sent in rounds no larger than the lane's bound (a packet's own fan-out
// cut between rounds where it alone passes it): every listener gets
// every packet, in order and with its session's next counters; the room the
// fan-out took is given back, so between bursts the lane holds about what a
// burst for one peer needs.
TEST(SendLane, FansOutToManyListenersInOrderWithinItsBoundAndGivesTheRoomBack) {
  Harness h;
  h.tun->ready_reads = true;
  constexpr uint32_t kListeners = 64;
  const IpAddress group = ip("239.1.2.3");
  std::vector<std::string> endpoints;
  for (uint32_t k = 0; k < kListeners; ++k) {
    endpoints.push_back(fmt::format("198.51.100.{}:1", k + 1));
    const testing::Node node = h.add_peer(fmt::format("l{}", k), endpoints.back().c_str(),
                                          {fmt::format("10.9.{}.0/24", k)});
    auto d = h.self.device->write();
    d->set_multicast_forwarding(true);
    noise::mcast_database_update(*d->multicast_db()->write(), group,
                                 node.cert->public_key().as_bytes(), true);
    const SharedPeer peer = d->find_peer(node.public_key);
    auto session = std::make_shared<noise::Session>(
        peer->read()->index << 8, 0x7700, common::SecretArray<32>(), common::SecretArray<32>());
    peer->read()->current_tunnel()->write()->install_session(std::move(session), true);
  }
  const auto burst_to = [&](const IpAddress& to, SendLane& lane, uint32_t count, size_t size) {
    for (uint32_t i = 0; i < count; ++i) {
      Bytes p = packet_to(to, size);
      p[100] = static_cast<uint8_t>(i);
      h.tun->push(p);
    }
    ASSERT_TRUE(lane.pass(*h.self.device));
    lane.leave();
  };
  SendLane fan_out(std::make_shared<LaneSource>(1));
  // 128 packets of 1032 sealed bytes to 64 listeners: over 8 MiB in all;
  // then 8 packets whose fan-out alone passes the bound (64 x 20032 bytes).
  burst_to(group, fan_out, SendLane::kMaxPackets, 1000);
  EXPECT_GE(fan_out.fast_rounds(), 8u);
  burst_to(group, fan_out, 8, 20000);
  EXPECT_GE(fan_out.fast_rounds(), 8u + 8u);
  EXPECT_LE(fan_out.largest_round(), SendLane::kMaxSealedBytes);
  EXPECT_GT(fan_out.largest_round(), SendLane::kMaxSealedBytes / 2);
  // The counters each listener got, in the order they went out.
  std::map<SocketAddress, std::vector<uint64_t>> counters;
  for (const auto& d : h.network->sent()) {
    counters[d.destination].push_back(common::load_u64_le(d.bytes.data() + 8));
  }
  std::vector<uint64_t> in_order(SendLane::kMaxPackets + 8);
  std::iota(in_order.begin(), in_order.end(), 0);
  ASSERT_EQ(counters.size(), kListeners);
  for (const std::string& endpoint : endpoints) {
    EXPECT_EQ(counters[sa(endpoint.c_str())], in_order) << endpoint;
  }

  SendLane one_peer(std::make_shared<LaneSource>(1));
  burst_to(ip("10.9.0.1"), one_peer, SendLane::kMaxPackets, 1000);
  EXPECT_EQ(h.sent_to(endpoints[0].c_str()).size(), 2 * SendLane::kMaxPackets + 8);
  EXPECT_LE(fan_out.buffer_bytes(), 2 * one_peer.buffer_bytes());
}

// Under load, with batched sends (and UDP GSO and GRO where the kernel has
// them) and without, the packets of one peer arrive in the order they left.
TEST(IfaceHandler, KeepsThePacketOrderOfAPeerUnderLoad) {
  for (const bool offloads : {false, true}) {
    SCOPED_TRACE(offloads ? "offloads" : "plain");
    testing::LoopbackDevices net;
    if (offloads) {
      net.a.udp->enable_offloads();
      net.b.udp->enable_offloads();
    }
    net.connect({noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0}, false, std::nullopt});
    (void)net.send(net.a, net.b, noise::testing::ip_packet(1, 100));
    ASSERT_TRUE(testing::wait_until([&] { return net.b.tun->count() == 1; }));

    constexpr uint32_t kPackets = 1000;
    auto tun = std::make_shared<ScriptedTun>();
    tun->ready_reads = true;
    for (uint32_t i = 0; i < kPackets; ++i) {
      Bytes p = noise::testing::ip_packet(1, 1000);
      const std::array<uint8_t, 4> to{10, 0, 0, 2};
      std::copy(to.begin(), to.end(), p.begin() + 16);
      p[100] = static_cast<uint8_t>(i >> 8);
      p[101] = static_cast<uint8_t>(i);
      tun->push(std::move(p));
    }
    // Paced by the receiver, so that its socket buffer keeps up however slow
    // it is (qemu, sanitizers): every 16 reads, the reader waits a little
    // for the receiver to come within a send batch of it.
    tun->on_read = [&net](uint32_t n) {
      if (n % 16 == 0) {
        (void)testing::wait_until([&] { return net.b.tun->count() + 64 >= n; },
                                  std::chrono::milliseconds(50));
      }
      if (n > kPackets) net.a.node.device->write()->stop();
    };
    {
      auto d = net.a.node.device->write();
      d->set_tun(tun);
      *d->lan_ip().write() = ip("127.0.0.1");
    }
    register_iface_handler(net.a.node.device);
    // The reader is at most a send batch and a read batch ahead: what has not
    // come by then was lost.
    (void)testing::wait_until([&] { return net.b.tun->count() == 1 + kPackets; },
                              std::chrono::seconds(2));
    const std::vector<Bytes> written = net.b.tun->written();
    // Loss is possible on a loaded machine (a receiver under qemu or the
    // sanitizers opens slowly); reordering is not.
    EXPECT_GE(written.size(), 1 + kPackets / 2);
    int32_t last = -1;
    for (size_t k = 1; k < written.size(); ++k) {
      const int32_t number = (written[k][100] << 8) | written[k][101];
      ASSERT_GT(number, last) << "packet " << k;
      last = number;
    }
  }
}

}  // namespace
}  // namespace glenwick::device
