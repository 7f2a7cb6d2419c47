// How the lanes read the interface: a receive lane sends what its writes
// drew from the host at once (and never waits for the interface to do so),
// and a send lane waits first on a quiet interface but reads on while one
// is busy.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pq_glenwick/src/datapath/receive_lanes.h"
#include "pq_glenwick/src/datapath/send_lanes.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/udp_receive_fixture.h"

namespace glenwick::device {
namespace {

using namespace udp_receive_testing;

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kEchoRequest = 8;

// An IPv4 packet of `protocol` from 10.0.0.1 to 10.0.0.2 with 8 bytes of
// transport header (`type` first) and 32 of payload.
Bytes ipv4_packet(uint8_t protocol, uint8_t type = 0) {
  Bytes p(20 + 8 + 32, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = protocol;
  p[12] = p[16] = 10;
  p[15] = 1;
  p[19] = 2;
  p[20] = type;
  return p;
}

// Answers an echo request written to it as the host does, at once: the
// reply is ready to read when the write returns. Reads never wait; all are
// counted.
class EchoTun final : public TunSocket {
 public:
  void write(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    if (p.size() < 28 || p[9] != kIcmp || p[20] != kEchoRequest) return;
    Bytes reply(p.begin(), p.end());
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    reply[20] = 0;
    replies_.push_back(std::move(reply));
  }
  common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override {
    return try_read(buffer);
  }
  common::Result<uint32_t, DeviceError> try_read(std::span<uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (replies_.empty()) return common::fail(DeviceError::iface_read(EAGAIN));
    const Bytes p = std::move(replies_.front());
    replies_.pop_front();
    std::copy(p.begin(), p.end(), buffer.begin());
    return static_cast<uint32_t>(p.size());
  }
  [[nodiscard]] uint32_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  [[nodiscard]] size_t unread() const {
    std::lock_guard lock(mu_);
    return replies_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<Bytes> replies_;
  uint32_t reads_ = 0;
};

// b's receive lane writes what a sent; what the write drew goes back to a
// from that lane when b's interface was quiet and no other thread reads it
// then; nothing but an echo request or TCP makes it look.
TEST_F(UdpReceive, AReceiveLaneSendsWhatItsWritesDrewAtOnce) {
  struct Case {
    const char* what;
    Bytes packet;
    bool quiet;           // the interface's last burst came alone
    bool interface_busy;  // another thread reads the interface meanwhile
    uint32_t reads;
    size_t answered;
  };
  const Bytes request = ipv4_packet(kIcmp, kEchoRequest);
  const std::vector<Case> cases = {
      {"echo request", request, true, false, 1, 1},
      {"echo request, interface not quiet", request, false, false, 0, 0},
      {"echo request while another thread reads", request, true, true, 0, 0},
      {"echo reply", ipv4_packet(kIcmp, 0), true, false, 0, 0},
      {"UDP", ipv4_packet(kUdp), true, false, 0, 0},
  };
  connect();
  auto tun = std::make_shared<EchoTun>();
  {
    auto d = b.node.device->write();
    d->set_config(DeviceConfig{});
    d->set_tun(tun);
    *d->lan_ip().write() = test_values::ip("192.0.2.2");
  }
  const std::shared_ptr<LaneSource> interface = b.node.device->read()->interface_source();
  ASSERT_TRUE(interface);
  ReceiveLane lane(std::make_shared<LaneSource>(1), tun, interface);
  const std::atomic<bool> exit{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_sent();
    const uint32_t reads_before = tun->reads();
    const size_t written_before = a.tun->written().size();
    send(a, b, c.packet);
    {
      std::unique_lock<std::mutex> reading(interface->read_lock());
      interface->set_quiet(c.quiet);
      if (!c.interface_busy) reading.unlock();
      lane.pass("wg-b", *b.socket, *b.node.device, exit);
    }
    EXPECT_EQ(tun->reads() - reads_before, c.reads);
    EXPECT_EQ(take_sent(b.address).size(), c.answered);
    pump(a);
    const std::vector<Bytes> at_a = a.tun->written();
    ASSERT_EQ(at_a.size(), written_before + c.answered);
    if (c.answered == 1) {
      EXPECT_EQ(at_a.back()[20], 0) << "an echo reply";
      EXPECT_EQ(at_a.back()[15], 2) << "from b";
    }
    // What was left unread is the interface handler's.
    while (tun->unread() > 0) {
      Bytes ignored(100);
      (void)tun->try_read(ignored);
    }
  }
  lane.leave();
}

// b's relayed transport is received one datagram at a time by its handler
// thread; what a's echo request, written there, draws from b's host goes
// back out through b's relay from that same thread. No interface-handler
// thread runs here at all, so the reply leaves only if the receiving thread
// sends it.
TEST_F(UdpReceive, ARelayedHandlerThreadSendsWhatItsWritesDrewItself) {
  connect();
  const SocketAddress b_relayed = sa("198.51.100.2:50000");
  auto relay = std::make_shared<FakeUdpSocket>(network, b_relayed, UDPSocket::Kind::Relayed);
  auto tun = std::make_shared<EchoTun>();
  {
    auto d = b.node.device->write();
    d->set_config(DeviceConfig{});
    d->set_tun(tun);
    d->set_turn_socket(relay);
    d->set_relay_protocol(Device::kRelayProtocolUdp);  // everything through the relay
    *d->lan_ip().write() = test_values::ip("192.0.2.2");
  }
  const std::shared_ptr<LaneSource> interface = b.node.device->read()->interface_source();
  ASSERT_TRUE(interface);
  {
    std::lock_guard<std::mutex> reading(interface->read_lock());
    interface->set_quiet(true);  // the ping's last request came alone
  }
  take_sent();
  // a's echo request, sealed for b and arriving through b's relay.
  {
    auto d = a.node.device->read();
    auto p = d->find_peer(b.node.public_key)->read();
    TunnResult r = noise::Tunn::encapsulate_locked(*p->current_tunnel(),
                                                   {ipv4_packet(kIcmp, kEchoRequest)}, scratch);
    const auto* w = r.get_if<TunnResult::WriteToNetwork>();
    ASSERT_NE(w, nullptr);
    network->send({Bytes(w->packet.begin(), w->packet.end()), a.address, b_relayed});
  }
  auto exit = std::make_shared<std::atomic<bool>>(false);
  std::thread handler([&] { udp_handler_thread(b.node.device, relay, tun, exit, {}); });
  const bool answered = testing::wait_until(
      [&] {
        for (const MemoryNetwork::Datagram& d : network->sent()) {
          if (d.source == b_relayed && d.destination == a.address) return true;
        }
        return false;
      },
      std::chrono::seconds(5));
  exit->store(true);
  handler.join();
  ASSERT_TRUE(answered) << "the reply waits unread for an interface-handler thread";
  EXPECT_EQ(tun->unread(), 0u);
  const size_t written_before = a.tun->written().size();
  pump(a);
  const std::vector<Bytes> at_a = a.tun->written();
  ASSERT_EQ(at_a.size(), written_before + 1);
  EXPECT_EQ(at_a.back()[20], 0) << "an echo reply";
  EXPECT_EQ(at_a.back()[15], 2) << "from b";
}

// Packets arrive while the lane waits for the interface (wait_readable),
// `per_wait` at a time, the fake clock moving `gap` per wait. Counts what
// the lane does.
class PacedTun final : public TunSocket {
 public:
  PacedTun(common::FakeClock& clock, common::Nanos gap, uint32_t per_wait)
      : clock_(clock), gap_(gap), per_wait_(per_wait) {}
  void write(std::span<const uint8_t>) override {}
  common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override {
    return try_read(buffer);
  }
  common::Result<uint32_t, DeviceError> try_read(std::span<uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    if (ready_ == 0) {
      ++empty_looks_;
      return common::fail(DeviceError::iface_read(EAGAIN));
    }
    --ready_;
    const Bytes p = ipv4_packet(kUdp);
    std::copy(p.begin(), p.end(), buffer.begin());
    return static_cast<uint32_t>(p.size());
  }
  [[nodiscard]] bool waits_apart() const override { return true; }
  bool wait_readable() override {
    std::lock_guard lock(mu_);
    ++waits_;
    clock_.advance(gap_);
    ready_ += per_wait_;
    return true;
  }
  [[nodiscard]] uint32_t empty_looks() const {
    std::lock_guard lock(mu_);
    return empty_looks_;
  }
  [[nodiscard]] uint32_t waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  common::FakeClock& clock_;
  const common::Nanos gap_;
  const uint32_t per_wait_;
  mutable std::mutex mu_;
  uint32_t ready_ = 0;
  uint32_t empty_looks_ = 0;
  uint32_t waits_ = 0;
};

// A packet that came alone after a wait leaves at once and the next read
// waits first: one look that finds nothing in all, one wait per packet. A
// wait that finds packets ready at once (a busy interface) reads on: they
// leave as one burst.
TEST_F(UdpReceive, ASendLaneWaitsFirstOnlyOnAQuietInterface) {
  struct Case {
    const char* what;
    common::Nanos gap;
    uint32_t per_wait;
    uint32_t passes;
    uint32_t sent;
    uint32_t empty_looks;
    uint64_t rounds;
  };
  const std::vector<Case> cases = {
      {"quiet: one packet a millisecond", common::Millis(1), 1, 4, 4, 1, 4},
      {"busy: five packets ready", common::Nanos(0), 5, 1, 5, 2, 1},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take_sent();
    auto tun = std::make_shared<PacedTun>(clock, c.gap, c.per_wait);
    {
      auto d = a.node.device->write();
      d->set_tun(tun);
      *d->lan_ip().write() = test_values::ip("192.0.2.1");
    }
    SendLane lane(std::make_shared<LaneSource>(1));
    for (uint32_t i = 0; i < c.passes; ++i) ASSERT_TRUE(lane.pass(*a.node.device));
    lane.leave();
    EXPECT_EQ(take_sent(a.address).size(), c.sent);
    EXPECT_EQ(tun->waits(), c.passes);
    EXPECT_EQ(tun->empty_looks(), c.empty_looks);
    EXPECT_EQ(lane.fast_rounds(), c.rounds);
  }
}

}  // namespace
}  // namespace glenwick::device
