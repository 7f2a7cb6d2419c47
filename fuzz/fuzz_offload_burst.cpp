// The parallel, offloaded data path of a device end to end: device a reads
// TCP and UDP traffic (packet_flows.h) from its interface in bursts that a
// send lane (of one or four lanes of flows) seals and sends; the datagrams
// cross an in-memory network that may drop, repeat, swap or damage them;
// device b takes them a burst at a time with a receive lane (of one or four
// lanes), which opens them and writes the packets, coalesced (with or without
// UDP segments), into an interface fake that records each offloaded write;
// a burst with anything but data for the current session goes the
// sequential path, through a CoalescingTun. Two devices from fixed seeds
// start every input with a session. What must hold:
//   - a seals every packet routed to b once, with consecutive counters taken
//     in the order it read them, and the datagrams of one lane of flows
//     (flow_lane) leave in that order;
//   - every write b's interface gets is one the kernel takes, by its rules
//     (fuzz/virtio_reference.h, not the device code);
//   - the packets the kernel makes of those writes are exactly the packets of
//     the datagrams that arrived intact the first time, as the tunnel hands
//     them on (cut at their IP length, from a's own addresses), each once,
//     byte for byte, and packets that may be of one flow in the order their
//     datagrams arrived.
//
// Input: [1] setup (bit 0: b's interface takes UDP segments; bit 1: unused;
// bit 2: four send lanes, else one; bit 3: four receive lanes, else one),
// then steps of [1] op: 0-3 a traffic step read by a, 4 a sends
// what it holds, 5 the network ([1] what: bits 0-1 drop, repeat, swap with
// the next, damage (one patch); [1] which datagram in flight), 6-7 the
// datagrams in flight arrive at b, which receives and writes them.

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/packet_flows.h"
#include "fuzz/virtio_reference.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/iface_handler.h"
#include "pq_glenwick/src/datapath/receive_lanes.h"
#include "pq_glenwick/src/datapath/send_lanes.h"
#include "pq_glenwick/src/datapath/tun_offload.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace device = glenwick::device;
namespace noise = glenwick::noise;
namespace ref = virtio_reference;
using common::SocketAddress;
using device::testing::FakeUdpSocket;
using device::testing::MemoryNetwork;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSeed = 51;
constexpr int kMaxSteps = 400;
// Well inside the replay window, so that every intact datagram is taken
// whatever order it comes in.
constexpr size_t kMaxPackets = 512;

using fuzz::fail;
using packet_flows::kAddresses;

SocketAddress sa(const char* text) { return *SocketAddress::parse(text); }

// An interface with offloads that keeps every write: the virtio-net header
// and the packet. Written by the receive lane.
class OffloadTun final : public device::TunSocket {
 public:
  struct Write {
    std::optional<std::array<uint8_t, 10>> header;  // none for a plain write
    Bytes packet;
  };

  explicit OffloadTun(bool udp) : udp_(udp) {}
  void write(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    writes_.push_back({std::nullopt, {packet.begin(), packet.end()}});
  }
  common::Result<uint32_t, device::DeviceError> read(std::span<uint8_t>) override {
    return common::fail(device::DeviceError::iface_read(EAGAIN));
  }
  [[nodiscard]] bool takes_offloaded_writes() const override { return true; }
  [[nodiscard]] bool takes_udp_segments() const override { return udp_; }
  void write_offloaded(std::span<const uint8_t> header,
                       std::span<const std::span<const uint8_t>> parts) override {
    if (header.size() != 10) fuzz::fail("virtio-net header not 10 bytes");
    std::array<uint8_t, 10> h{};
    std::copy(header.begin(), header.end(), h.begin());
    Bytes packet;
    for (const std::span<const uint8_t> part : parts) packet.insert(packet.end(), part.begin(), part.end());
    std::lock_guard lock(mu_);
    writes_.push_back({h, std::move(packet)});
  }
  std::vector<Write> take() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  const bool udp_;
  std::mutex mu_;
  std::vector<Write> writes_;
};

// The interface a reads: the packets of the traffic, handed out one per
// read as they are ready; with none left a read reports EAGAIN at once.
class FeedTun final : public device::TunSocket {
 public:
  void write(std::span<const uint8_t>) override {}
  common::Result<uint32_t, device::DeviceError> read(std::span<uint8_t> buffer) override {
    if (next_ == packets_.size()) return common::fail(device::DeviceError::iface_read(EAGAIN));
    const Bytes& p = packets_[next_++];
    const size_t n = std::min(p.size(), buffer.size());
    std::copy_n(p.begin(), n, buffer.begin());
    return static_cast<uint32_t>(n);
  }
  common::Result<uint32_t, device::DeviceError> try_read(std::span<uint8_t> buffer) override {
    return read(buffer);
  }
  void push(const Bytes& p) { packets_.push_back(p); }
  [[nodiscard]] bool empty() const { return next_ == packets_.size(); }
  void clear() {
    packets_.clear();
    next_ = 0;
  }

 private:
  std::vector<Bytes> packets_;
  size_t next_ = 0;
};

struct Host {
  device::testing::Node node;
  SocketAddress address;
  std::shared_ptr<FakeUdpSocket> socket;
  std::shared_ptr<OffloadTun> tun;
};

// What b's tunnel hands on of a plaintext from a: the packet cut at its IP
// length when it is IPv4 or IPv6 from a's own address, else nothing.
std::optional<Bytes> delivered_from_a(const Bytes& p) {
  size_t total = 0;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    total = ref::be16(p, 2);
    if (total < 20 || !std::equal(kAddresses.v4_source.begin(), kAddresses.v4_source.end(),
                                  p.begin() + 12)) {
      return std::nullopt;
    }
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    total = 40u + ref::be16(p, 4);
    if (!std::equal(kAddresses.v6_source.begin(), kAddresses.v6_source.end(), p.begin() + 8)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (total > p.size()) return std::nullopt;
  return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(total));
}

// Whether a routes a packet read from its interface to b (b's ranges at a
// are 10.0.0.2/32 and fd00::2/128).
bool routed_to_b(const Bytes& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    return std::equal(kAddresses.v4_destination.begin(), kAddresses.v4_destination.end(),
                      p.begin() + 16);
  }
  return p.size() >= 40 && (p[0] >> 4) == 6 &&
         std::equal(kAddresses.v6_destination.begin(), kAddresses.v6_destination.end(),
                    p.begin() + 24);
}

class World {
 public:
  World() { common::log::set_max_level(common::log::Level::Off); }

  void run(fuzz::Input& in) {
    const uint8_t setup = in.byte();
    const bool udp_segments = (setup & 1) != 0;
    build(udp_segments);
    send_lanes_ = (setup & 4) != 0 ? 4 : 1;
    {
      device::SendLane send_lane(std::make_shared<device::LaneSource>(send_lanes_));
      device::ReceiveLane receive_lane(
          std::make_shared<device::LaneSource>((setup & 8) != 0 ? 4 : 1), b_->tun);
      packet_flows::Traffic traffic(kAddresses);
      std::vector<Bytes> fresh;
      for (int i = 0; i < kMaxSteps && !in.empty(); ++i) {
        const uint8_t op = in.byte() % 8;
        if (op < 4) {
          fresh.clear();
          traffic.step(in, fresh);
          for (const Bytes& p : fresh) read(p);
        } else if (op == 4) {
          send(send_lane);
        } else if (op == 5) {
          network_op(in);
        } else {
          arrive(receive_lane);
        }
      }
      send(send_lane);
      arrive(receive_lane);
      send_lane.leave();
      receive_lane.leave();
    }
    check(udp_segments);
  }

 private:
  void build(bool udp_segments) {
    b_.reset();
    a_.reset();
    read_ = 0;
    routed_.clear();
    sent_.clear();
    flight_.clear();
    opened_.clear();
    expected_.clear();
    clock_.emplace();
    random_ = common::DeterministicRandom(kSeed);
    network_ = std::make_shared<MemoryNetwork>();
    feed_->clear();
    a_.emplace(make_host("wg-a", sa("192.0.2.1:51820"), false));
    b_.emplace(make_host("wg-b", sa("192.0.2.2:51820"), udp_segments));
    add_peer(*a_, *b_, "b", {"10.0.0.2/32", "fd00::2/128"});
    add_peer(*b_, *a_, "a", {"10.0.0.1/32", "fd00::1/128"});
    connect();
  }

  Host make_host(const std::string& name, SocketAddress address, bool udp_segments) {
    Host h{device::testing::make_node(name, *clock_, random_), address, {}, {}};
    h.socket = std::make_shared<FakeUdpSocket>(network_, address);
    h.tun = std::make_shared<OffloadTun>(udp_segments);
    auto d = h.node.device->write();
    d->set_transports(h.socket, nullptr);
    d->set_tun(h.tun);
    return h;
  }

  void add_peer(Host& self, const Host& peer, const std::string& name,
                const std::vector<std::string>& ranges) {
    device::PeerUpdate u = device::testing::add_update(self.node, peer.node, name, ranges);
    u.addressinfo = noise::PeerAddressInfo::create(
        std::nullopt, peer.address, std::nullopt, noise::AddressType::Public,
        noise::AddressType::None, noise::PathType::None, {3, 9, 2}, false, clock_->wall_now());
    if (!self.node.device->write()->update_peer(std::move(u))) fuzz::fail("peer not added");
  }

  std::shared_ptr<noise::Session> session_of(const Host& at, const Host& peer) {
    const auto p = at.node.device->read()->find_peer(peer.node.public_key);
    return p->read()->current_tunnel()->read()->current_session();
  }

  // A first packet from a makes the handshake; both ends then hold a session.
  void connect() {
    {
      auto d = a_->node.device->read();
      const auto peer = d->find_peer(b_->node.public_key);
      auto p = peer->read();
      device::send_to_peer(*d, *p, noise::testing::ip_packet(1), scratch_);
    }
    for (int round = 0; round < 10; ++round) {
      bool any = false;
      for (Host* h : {&*a_, &*b_}) {
        for (int i = 0; i < 20 && network_->waiting(h->address) > 0; ++i) {
          device::Device::receive_udp(h->node.device->read()->name(), *h->socket, *h->node.device,
                                      *h->tun, buffers_);
          any = true;
        }
      }
      if (!any) break;
    }
    if (b_->tun->take().size() != 1 || !session_of(*a_, *b_) || !session_of(*b_, *a_)) {
      fuzz::fail("no session at the start");
    }
    first_counter_ = session_of(*a_, *b_)->next_sending_counter();
    // From here on a reads the traffic (its send lane needs a LAN address).
    auto d = a_->node.device->write();
    d->set_tun(feed_);
    *d->lan_ip().write() = *common::IpAddress::parse("10.0.0.1");
  }

  // A packet on a's interface, ready to be read (the send lane drops one
  // without a destination).
  void read(const Bytes& p) {
    if (read_ >= kMaxPackets) return;
    ++read_;
    if (device::packet_destination(p) && routed_to_b(p)) routed_.push_back(p);
    feed_->push(p);
  }

  // a's send lane reads what its interface holds, seals and sends it; the
  // datagrams go in flight.
  void send(device::SendLane& lane) {
    for (size_t i = 0; i <= kMaxPackets && !feed_->empty(); ++i) {
      if (!lane.pass(*a_->node.device)) fuzz::fail("a's send lane stopped");
    }
    if (!feed_->empty()) fuzz::fail("a did not read its interface");
    while (auto d = network_->receive(b_->address)) {
      sent_.push_back(d->bytes);
      flight_.push_back(std::move(d->bytes));
    }
  }

  void network_op(fuzz::Input& in) {
    const uint8_t what = in.byte();
    const uint8_t which = in.byte();
    if (flight_.empty()) return;
    const size_t k = which % flight_.size();
    switch (what & 3) {
      case 0:
        flight_.erase(flight_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      case 1:
        flight_.push_back(flight_[k]);
        break;
      case 2:
        if (k + 1 < flight_.size()) std::swap(flight_[k], flight_[k + 1]);
        break;
      default:
        fuzz::apply_patches(in, flight_[k], 1);
        break;
    }
  }

  // The plaintext a datagram a sent carries, by its counter.
  std::optional<size_t> packet_of(const Bytes& datagram) const {
    if (datagram.size() < 16) return std::nullopt;
    const uint64_t counter = common::load_u64_le(datagram.data() + 8);
    if (counter < first_counter_ || counter - first_counter_ >= routed_.size()) return std::nullopt;
    return static_cast<size_t>(counter - first_counter_);
  }

  // The datagrams in flight arrive; b receives them as its UDP handler does.
  void arrive(device::ReceiveLane& lane) {
    for (Bytes& d : flight_) {
      // Intact and the first of its counter: its packet is handed on.
      const std::optional<size_t> k = packet_of(d);
      if (k && std::find(sent_.begin(), sent_.end(), d) != sent_.end() && !opened_.contains(*k)) {
        opened_.insert(*k);
        if (auto p = delivered_from_a(routed_[*k])) expected_.push_back(std::move(*p));
      }
      network_->send({std::move(d), a_->address, b_->address});
    }
    flight_.clear();
    const std::string name = b_->node.device->read()->name();
    const std::atomic<bool> exit{false};
    for (int i = 0; i < 64 && network_->waiting(b_->address) > 0; ++i) {
      lane.pass(name, *b_->socket, *b_->node.device, exit);
    }
    if (network_->waiting(b_->address) > 0) fuzz::fail("b did not take its datagrams");
  }

  // What a sent, and what b's interface got.
  void check(bool udp_segments) {
    if (sent_.size() != routed_.size()) fail("a did not send each packet once", "count");
    // Each counter once; per lane of flows, in the order of the packets.
    std::vector<bool> seen(sent_.size());
    std::vector<std::optional<size_t>> last_of_lane(send_lanes_);
    for (const Bytes& d : sent_) {
      const std::optional<size_t> k = d.size() >= 16 && d[0] == 4 ? packet_of(d) : std::nullopt;
      if (!k || seen[*k]) fail("a did not send each packet once", "counters");
      seen[*k] = true;
      std::optional<size_t>& last = last_of_lane[device::offload::flow_lane(routed_[*k],
                                                                            send_lanes_)];
      if (last && *last > *k) fail("a did not send each packet once", "order of a lane");
      last = *k;
    }
    std::vector<Bytes> got;
    for (OffloadTun::Write& w : b_->tun->take()) {
      if (!w.header) {
        got.push_back(std::move(w.packet));
        continue;
      }
      ref::Verdict v = ref::kernel_view(ref::parse_header(*w.header), w.packet, udp_segments);
      if (v.broken != nullptr) fail("a write the kernel does not take", v.broken);
      for (Bytes& p : v.packets) got.push_back(std::move(p));
    }
    if (const char* broken = ref::check_delivery(expected_, got)) fail("delivery", broken);
  }

  std::optional<common::FakeClock> clock_;
  common::DeterministicRandom random_{kSeed};
  std::shared_ptr<MemoryNetwork> network_;
  std::optional<Host> a_;
  std::optional<Host> b_;
  std::shared_ptr<FeedTun> feed_ = std::make_shared<FeedTun>();
  uint32_t send_lanes_ = 1;
  device::ReceiveBuffers buffers_;
  Bytes scratch_ = Bytes(65535);
  uint64_t first_counter_ = 0;
  size_t read_ = 0;              // packets a read
  std::vector<Bytes> routed_;    // those it routes to b, in order
  std::vector<Bytes> sent_;      // every datagram a sent, in order
  std::vector<Bytes> flight_;    // datagrams on their way to b
  std::set<size_t> opened_;
  std::vector<Bytes> expected_;  // what b's tunnel hands on, in order
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_world<World>(data, size);
}
