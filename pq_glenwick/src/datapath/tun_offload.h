#pragma once
// The packet work behind a TUN interface with offloads (IFF_VNET_HDR and
// TUNSETOFFLOAD): every read and write carries a virtio-net header before the
// IP packet. A read may bring one large TCP or UDP segment (up to 64 KiB)
// that the kernel left for us to cut into MTU-sized packets, or a packet
// whose transport checksum is left for us to finish; a write may hand the
// kernel several TCP packets of one flow as one segment with a GSO header.
// These are pure functions over buffers: device_unix does the reads and
// writes, the interface handler and the UDP handlers call these in between.
//
// Threads: none of its own; a CoalescingTun belongs to one receive thread.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "pq_glenwick/src/device/tun_socket.h"

namespace glenwick::device::offload {

// The legacy virtio-net header (<linux/virtio_net.h>), in the host's byte
// order, which is little-endian on every target of ours:
//   [1] flags [1] gso_type [2] hdr_len [2] gso_size [2] csum_start [2] csum_offset
inline constexpr uint32_t kVirtioNetHeaderSize = 10;
inline constexpr uint8_t kFlagNeedsCsum = 1;   // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;         // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kGsoTcpV4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTcpV6 = 4;        // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kGsoUdpL4 = 5;        // VIRTIO_NET_HDR_GSO_UDP_L4
inline constexpr uint8_t kGsoEcn = 0x80;       // VIRTIO_NET_HDR_GSO_ECN

struct VirtioNetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  friend bool operator==(const VirtioNetHeader&, const VirtioNetHeader&) = default;
};

enum class OffloadError : uint8_t {
  ShortHeader,    // fewer than 10 bytes
  Unsupported,    // a GSO type or flag we did not ask the kernel for
  Malformed,      // headers or offsets that do not fit the packet
};

[[nodiscard]] common::Result<VirtioNetHeader, OffloadError> parse_virtio_net_header(
    std::span<const uint8_t> bytes);
void write_virtio_net_header(const VirtioNetHeader& header, std::span<uint8_t> out);

// The Internet checksum (RFC 1071) of `data` added to `sum`, not folded.
[[nodiscard]] uint32_t checksum_add(std::span<const uint8_t> data, uint32_t sum);
// Folds a 32-bit sum to 16 bits (not complemented).
[[nodiscard]] uint16_t checksum_fold(uint32_t sum);
// The pseudo-header sum of an IPv4 (20-byte header, no options needed) or
// IPv6 packet for `protocol` and transport length `length`, not folded.
[[nodiscard]] uint32_t pseudo_header_sum(std::span<const uint8_t> ip_packet, uint8_t protocol,
                                         uint32_t length);
// Whether the TCP or UDP checksum of a whole IP packet (IPv4 without
// fragmentation, or IPv6 whose next header is the transport) is right. A UDP
// checksum of 0 over IPv4 means none and is right.
[[nodiscard]] bool transport_checksum_ok(std::span<const uint8_t> ip_packet);

// The lane, of `lanes`, that a packet's flow takes through the data path's
// threads: TCP and UDP (not fragmented) by protocol, addresses and ports,
// anything else by version and addresses, so that the packets of one flow
// always take one lane. 0 for what is not IPv4 or IPv6.
[[nodiscard]] uint32_t flow_lane(std::span<const uint8_t> ip_packet, uint32_t lanes);

// Packets laid end to end in one buffer that is reused from read to read.
struct PacketList {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint32_t, uint32_t>> packets;  // offset, length in `bytes`

  void clear() {
    bytes.clear();
    packets.clear();
  }
  [[nodiscard]] std::span<const uint8_t> packet(size_t i) const {
    return std::span<const uint8_t>(bytes).subspan(packets[i].first, packets[i].second);
  }
};

// The IP packets one read from a TUN with offloads stands for, appended to
// `out` (which is not cleared): without GSO the packet itself, its transport
// checksum finished when the header asks for it; with GSO (TCP over IPv4 or
// IPv6, UDP) the segment cut into packets of gso_size payload bytes, each
// with its own IP length (and, IPv4, identification and header checksum),
// TCP sequence number and flags (FIN and PSH on the last only, CWR on the
// first only) or UDP length, and a complete transport checksum. Nothing is
// appended on an error.
[[nodiscard]] common::Result<void, OffloadError> split_offloaded(const VirtioNetHeader& header,
                                                                 std::span<const uint8_t> packet,
                                                                 PacketList& out);

// One write to a TUN with offloads: the header and the bytes that follow it.
struct OffloadedWrite {
  VirtioNetHeader header;
  std::span<const uint8_t> packet;
};

// Collects the decrypted packets that one UDP handler pass after another
// writes, and hands them to the interface in as few writes as it can: TCP
// packets of one flow that follow each other in sequence, carry the same
// headers apart from lengths, identification, sequence number, PSH and
// checksums, have right checksums and payloads of one size (the last may be
// shorter) go as one segment with a TCP GSO header (up to 64 KiB); every
// other packet goes alone, with an empty header. Packets of one flow keep
// their order; flows may be interleaved differently than they came.
class TunCoalescer {
 public:
  // Packets held before a flush is forced.
  static constexpr uint32_t kMaxPackets = 128;
  // The most datagrams one UDP segment carries (the kernel's UDP_MAX_SEGMENTS
  // on older kernels).
  static constexpr uint32_t kMaxUdpSegments = 64;

  // `udp`: the interface takes UDP segments (USO) too; then UDP datagrams of
  // one flow that follow each other, have the same headers apart from
  // lengths, identification and checksums, right checksums and payloads of
  // one size (the last may be shorter) go as one segment with a UDP GSO
  // header.
  explicit TunCoalescer(bool udp = false) : udp_(udp) {}

  // Copies `packet` in. Returns true when the collection is full and must be
  // flushed before the next add.
  bool add(std::span<const uint8_t> packet);
  [[nodiscard]] bool empty() const { return held_.packets.empty(); }
  [[nodiscard]] size_t size() const { return held_.packets.size(); }

  // The writes for everything held, in order, passed to `write` one by one;
  // then empties the collection. The spans are valid during the call only.
  template <class Write>
  void flush(Write&& write) {
    prepare();
    write_prepared(write);
  }
  // flush in two steps, so that the merging and copying runs before a
  // thread's turn to write and only the writes in it: prepare builds the
  // writes, write_prepared hands them out and empties the collection.
  void prepare() { build(); }
  template <class Write>
  void write_prepared(Write&& write) {
    for (const OffloadedWrite& w : writes_) write(w);
    held_.clear();
    writes_.clear();
    merged_.clear();
  }

 private:
  void build();
  // One segment of the UDP datagrams `members` (held_ indices; the first's
  // UDP header at `start`, its payload `segment` bytes), `total` bytes long.
  OffloadedWrite merge_udp(const std::vector<uint32_t>& members, uint32_t start, uint32_t segment,
                           uint32_t total);

  const bool udp_;
  PacketList held_;
  std::vector<OffloadedWrite> writes_;
  std::vector<std::vector<uint8_t>> merged_;  // the merged segments the writes point into
};

// A TunSocket over another that takes offloaded writes: write() collects into
// a TunCoalescer (which merges UDP too where the inner interface takes UDP
// segments; flushing when full), flush() writes what is held, on the
// caller's thread. Owned by one receive thread; the inner interface is
// shared as usual.
class CoalescingTun final : public TunSocket {
 public:
  explicit CoalescingTun(std::shared_ptr<TunSocket> inner)
      : inner_(std::move(inner)), coalescer_(inner_->takes_udp_segments()) {}
  CoalescingTun(const CoalescingTun&) = delete;
  CoalescingTun& operator=(const CoalescingTun&) = delete;
  void write(std::span<const uint8_t> packet) override;
  [[nodiscard]] common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override {
    return inner_->read(buffer);
  }
  void flush() override;

 private:
  std::shared_ptr<TunSocket> inner_;
  TunCoalescer coalescer_;
};

}  // namespace glenwick::device::offload
