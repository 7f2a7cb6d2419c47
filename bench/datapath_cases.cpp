// The data-path benchmark cases, shared by datapath_benchmark and
// lock_benchmark (which runs them with lock tracking off and on).
#include "bench/datapath_cases.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/random.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace bench {
namespace {

namespace crypto = glenwick::crypto;
namespace testing = glenwick::device::testing;
using glenwick::device_unix::DirectUdpSocket;

constexpr size_t kPacket = 1420;
constexpr size_t kDatagram = kPacket + 32;  // data message header and tag
// Packets per benchmark iteration, and how many may still be on their way
// before the next batch: together well inside b's default socket buffer.
constexpr uint64_t kBatch = 32;
// A batch starts with at most 16 packets outstanding, so at most 16 + 32 = 48 are on their way at
// once, about 70 KB of 1452-byte datagrams.
constexpr uint64_t kMaxInFlight = 16;

}  // namespace

// Gives the crypto baseline that the reports subtract: one seal and one open of a 1420-byte packet
// per iteration. The open must use the counter of the seal before it, so the counter advances
// after both.
void crypto_seal_open(benchmark::State& st) {
  std::array<uint8_t, 32> key{};
  std::vector<uint8_t> packet(kPacket), sealed(kPacket + 16), opened(kPacket);
  common::DeterministicRandom random(3);
  random.fill(key);
  random.fill(packet);
  uint64_t counter = 0;
  for (auto _ : st) {
    crypto::aead_chacha20_seal(sealed, key, counter, packet, {});
    auto r = crypto::aead_chacha20_open(opened, key, counter, sealed, {});
    if (!r) st.SkipWithError("open failed");
    ++counter;
    // Makes the compiler treat the output buffers as observed, so that it can't drop writes nobody
    // reads.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * kPacket));
}

// Gives the bare system call cost of one packet: a datagram of the size the tunnel would send,
// sent and received on the same thread, with no crypto or engine work.
void kernel_udp(benchmark::State& st) {
  const auto any = *common::SocketAddress::parse("127.0.0.1:0");
  const auto from = *DirectUdpSocket::open(any);
  const auto to = *DirectUdpSocket::open(any);
  // Both sockets are bound to port 0, so the port the kernel picked has to be read back before
  // anything can be sent there.
  const auto to_at = *to->local_address();
  std::vector<uint8_t> datagram(kDatagram, 4), buffer(65535);
  for (auto _ : st) {
    from->send_to(datagram, to_at);
    if (!to->recv_from(buffer)) st.SkipWithError("datagram lost");
  }
}

void data_path(benchmark::State& st) {
  common::log::set_max_level(common::log::Level::Warn);
  testing::LoopbackDevices net(/*keep_packets=*/false);
  net.connect({glenwick::noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0}, false, std::nullopt});
  const std::vector<uint8_t> packet = glenwick::noise::testing::ip_packet(1, kPacket);
  // The handshake, and b's first packet, before the clock runs.
  net.send(net.a, net.b, packet);
  if (!testing::wait_until([&] { return net.b.tun->count() == 1; })) {
    st.SkipWithError("no handshake");
    return;
  }
  // The handshake's packet is already in b's count, so sent starts at 1 to keep the two
  // comparable; it is taken off again before the per-packet figures are worked out.
  uint64_t sent = 1;
  // The figures cover all threads of the process, and both devices live in it, so the cost per
  // packet includes a's sending and b's receiving.
  const CpuSeconds cpu_start = rusage_cpu();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : st) {
    for (uint64_t i = 0; i < kBatch; ++i) net.send(net.a, net.b, packet);
    sent += kBatch;
    // Sleep (not spin) while b catches up: waiting must not count as CPU.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With 33 sent and 10 arrived, 23 are in flight and the loop sleeps; once 17 have arrived, 16
    // remain and the next batch may go.
    while (sent - net.b.tun->count() > kMaxInFlight) {
      if (std::chrono::steady_clock::now() > give_up) {
        st.SkipWithError("packets lost");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  // Up to 16 packets may still be in flight after the last batch. They are waited for before the
  // clocks are read, so that the work of receiving them is counted too.
  if (!testing::wait_until([&] { return net.b.tun->count() == sent; })) {
    st.SkipWithError("packets lost");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CpuSeconds cpu_end = rusage_cpu();
  const double packets = double(sent - 1);
  st.counters["pps"] = packets / seconds;
  st.counters["user_ns"] = (cpu_end.user - cpu_start.user) * 1e9 / packets;
  st.counters["system_ns"] = (cpu_end.system - cpu_start.system) * 1e9 / packets;
  st.SetItemsProcessed(int64_t(packets));
}

namespace {

// A direct transport without a kernel, for one thread: what one end sends
// lands in the other end's mailbox, a ring of a few preallocated datagrams.
class Mailbox final : public glenwick::device::UDPSocket {
 public:
  explicit Mailbox(common::SocketAddress self) : self_(self) {}
  // Links one direction and keeps a plain pointer, so both ends need a call and the other box must
  // outlive the sends.
  void connect(Mailbox& other) { other_ = &other; }

  Kind kind() const override { return Kind::Direct; }
  uint8_t family() const override { return 4; }
  // The address is ignored, since the connected box is the sole destination. An unconnected box,
  // an empty datagram or a full ring gives 0 and stores nothing. The write position follows the
  // oldest entry: with first_ 3 and count_ 2 it is slot (3 + 2) % 4 = 1. A datagram must fit the
  // slot's 65535 bytes.
  uint32_t send_to(std::span<const uint8_t> datagram, const common::SocketAddress&) override {
    if (!other_ || datagram.empty() || other_->count_ == kSlots) return 0;
    Slot& slot = other_->slots_[(other_->first_ + other_->count_) % kSlots];
    std::copy(datagram.begin(), datagram.end(), slot.data.begin());
    slot.length = uint32_t(datagram.size());
    // The receiver sees the sender's own address as the source, as it would with a real socket.
    slot.from = self_;
    ++other_->count_;
    return slot.length;
  }
  common::Result<Received, glenwick::device::DeviceError> recv_from(
      std::span<uint8_t> buffer) override {
    // An empty box fails at once instead of blocking: the one thread that could fill it is the
    // caller.
    if (count_ == 0) return common::fail(glenwick::device::DeviceError::udp_read(11));
    const Slot& slot = slots_[first_];
    std::copy(slot.data.begin(), slot.data.begin() + slot.length, buffer.begin());
    first_ = (first_ + 1) % kSlots;
    --count_;
    return Received{slot.length, slot.from};
  }
  [[nodiscard]] size_t waiting() const { return count_; }
  void stop() override {}

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    // Allocated once with the box, so that passing a datagram costs a copy but no allocation in
    // the timed loop.
    std::vector<uint8_t> data = std::vector<uint8_t>(65535);
    uint32_t length = 0;
    common::SocketAddress from;
  };
  common::SocketAddress self_;
  Mailbox* other_ = nullptr;
  std::array<Slot, kSlots> slots_;
  size_t first_ = 0;
  size_t count_ = 0;
};

// The interface handler's step for one packet from `self`: the peer that owns
// the destination address, encapsulation, the send to its endpoint.
void send_packet(const testing::Node& self, std::span<const uint8_t> packet,
                 std::span<uint8_t> out) {
  auto d = self.device->read();
  // Bytes 16 to 19 of an IPv4 header hold the destination address, so the packet must have at
  // least 20 bytes. A destination no peer owns is dropped silently.
  const auto p = d->find_peer_by_ip(common::IpAddress::v4(common::load_u32_be(packet.data() + 16)));
  if (!p) return;
  auto guard = p->read();
  const auto r = glenwick::noise::Tunn::encapsulate_locked(*guard->current_tunnel(),
                                                           glenwick::noise::OutgoingPacket{packet}, out);
  // Encapsulation may yield one datagram or a list; for other results nothing is sent.
  if (const auto* w = r.get_if<glenwick::noise::TunnResult::WriteToNetwork>()) {
    glenwick::device::fallback_connectivity::send_to_endpoint(*d, *guard, w->packet);
  } else if (const auto* list = r.get_if<glenwick::noise::TunnResult::WritePackets>()) {
    glenwick::device::fallback_connectivity::send_packets_to_endpoint(*d, *guard, list->packets);
  }
}

}  // namespace

// Runs both devices on the benchmark thread with mailboxes for sockets, so the time per iteration
// is crypto plus engine, without system calls for the transport or thread wake-ups.
void engine_in_memory(benchmark::State& st) {
  common::log::set_max_level(common::log::Level::Warn);
  common::SystemClock clock;
  common::SystemRandom random;
  const auto at = [](uint16_t port) {
    return common::SocketAddress(common::IpAddress::v4({127, 0, 0, 1}), port);
  };
  testing::Node a = testing::make_node("wg-a", clock, random);
  testing::Node b = testing::make_node("wg-b", clock, random);
  auto a_box = std::make_shared<Mailbox>(at(1));
  auto b_box = std::make_shared<Mailbox>(at(2));
  a_box->connect(*b_box);
  b_box->connect(*a_box);
  auto a_tun = std::make_shared<testing::RecordingTun>(false);
  auto b_tun = std::make_shared<testing::RecordingTun>(false);
  // Sets up one end: its peer, transport and tun. The peer's port must be the one its mailbox was
  // made with (a is 1, b is 2), so that the source of arriving datagrams matches the configured
  // address.
  const auto link = [&](testing::Node& self, const testing::Node& peer, uint16_t peer_port,
                        const char* range, std::shared_ptr<Mailbox> box,
                        std::shared_ptr<testing::RecordingTun> tun) {
    auto u = testing::add_update(self, peer, "peer", {range});
    u.addressinfo = glenwick::noise::PeerAddressInfo::create(
        at(peer_port), std::nullopt, std::nullopt, glenwick::noise::AddressType::Lan,
        glenwick::noise::AddressType::None, glenwick::noise::PathType::None, {3, 7, 0}, false,
        clock.wall_now());
    auto d = self.device->write();
    d->set_encryption(std::string(glenwick::device::Device::kHandshakeMethodSetting),
                      "ClassicWireGuard");
    if (!d->update_peer(std::move(u))) st.SkipWithError("peer not added");
    d->set_transports(std::move(box), nullptr);
    d->set_tun(std::move(tun));
  };
  link(a, b, 2, "10.0.0.2/32", a_box, a_tun);
  link(b, a, 1, "10.0.0.1/32", b_box, b_tun);

  glenwick::device::ReceiveBuffers a_buffers, b_buffers;
  std::vector<uint8_t> out(65535);
  const auto receive = [&](testing::Node& n, Mailbox& box, testing::RecordingTun& tun,
                           glenwick::device::ReceiveBuffers& buffers) {
    glenwick::device::Device::receive_udp(n.device->read()->name(), box, *n.device, tun, buffers);
  };
  std::vector<uint8_t> packet = glenwick::noise::testing::ip_packet(1, kPacket);
  common::store_u32_be(packet.data() + 16, 0x0a000002);  // to 10.0.0.2, b
  // Initiation, response (a flushes the queued packet), the packet: deliver
  // until nothing is waiting.
  send_packet(a, packet, out);
  // b goes first because a has just sent to it; a can then take up the response in the same round.
  // The limit of 16 rounds ends an exchange that never settles, and the count below then reports
  // it.
  for (int i = 0; i < 16 && (a_box->waiting() > 0 || b_box->waiting() > 0); ++i) {
    if (b_box->waiting() > 0) receive(b, *b_box, *b_tun, b_buffers);
    if (a_box->waiting() > 0) receive(a, *a_box, *a_tun, a_buffers);
  }
  if (b_tun->count() != 1) {
    st.SkipWithError("no handshake");
    return;
  }
  // b's box is emptied after each send, so its four slots don't fill up. a's box is not read here:
  // should b send anything back, it stays there, and once four datagrams wait, further ones are
  // dropped.
  for (auto _ : st) {
    send_packet(a, packet, out);
    receive(b, *b_box, *b_tun, b_buffers);
  }
  // The extra one is the packet delivered during the handshake, before the loop.
  if (b_tun->count() != uint64_t(st.iterations()) + 1) st.SkipWithError("packets lost");
  st.SetItemsProcessed(int64_t(st.iterations()));
}

}  // namespace bench
