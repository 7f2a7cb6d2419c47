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

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/log_throttle.h"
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
// Whether a packet may be of any flow of its addresses, so that flow_lane
// cannot tell its flow's lane: an IPv4 TCP or UDP fragment (the first one
// too, which the lanes do not key by its ports), an IPv6 packet whose next
// header is an extension header (which may hide a fragment or the
// transport). Such a packet keeps its place among every lane's packets.
[[nodiscard]] bool needs_all_lanes(std::span<const uint8_t> ip_packet);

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

// The reads of a TUN with offloads, each cut into the packets it stands for
// (split_offloaded) and handed out one at a time. A read goes into buffer(),
// which holds a header and the largest packet the kernel hands over (an
// IPv6 one: 40 + 65535 bytes). A read that reports more bytes than the
// buffer holds (the kernel reports a packet's whole length even when it had
// to cut the copy short) or whose header or segment cannot be understood is
// dropped: counted, and logged at Warn with the count so far, one line per
// kDropLogWindow at most (a broken or hostile sender must not fill the log).
//
// Threads: used by the thread that reads the interface (one at a time: the
// send lanes read it holding its read lock); drops() may be read by any.
class OffloadedReads {
 public:
  static constexpr size_t kReadSize = kVirtioNetHeaderSize + 40 + 65535;
  // Reads one fill tries before its caller hears that nothing is ready.
  static constexpr int kAttempts = 8;
  static constexpr common::Nanos kDropLogWindow = common::Seconds(10);

  // `name`: the interface's, for the log line; `clock` paces that line and
  // must outlive this.
  OffloadedReads(std::string name, const common::Clock& clock);

  // Reads with `read` (one read of the interface into the buffer it is
  // given: the count the kernel reports, or an error number) until one read
  // gives packets, at most kAttempts times; EAGAIN when every read was
  // dropped, a read's own error at once. Packets not handed out yet are
  // dropped first.
  template <class Read>
  common::Result<void, int32_t> fill(Read&& read) {
    segments_.clear();
    next_ = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const common::Result<size_t, int32_t> n = read(buffer());
      if (!n) return common::fail(n.error());
      if (take(*n)) return {};
    }
    return common::fail(int32_t{EAGAIN});
  }
  [[nodiscard]] bool has_packet() const { return next_ < segments_.packets.size(); }
  // The next packet of the last read; valid until the next fill.
  [[nodiscard]] std::span<const uint8_t> next_packet() { return segments_.packet(next_++); }

  // Counts (and logs) a read that its reader dropped: `why` ends the line.
  void drop(std::string_view why);
  [[nodiscard]] uint64_t drops() const { return drops_.load(); }

 private:
  std::span<uint8_t> buffer();
  // Cuts the read of `n` bytes in the buffer into packets; false: dropped.
  bool take(size_t n);

  const std::string name_;
  std::vector<uint8_t> raw_;  // allocated at the first read
  PacketList segments_;
  size_t next_ = 0;
  std::atomic<uint64_t> drops_{0};
  common::log::Throttle log_throttle_;
};

// One write to a TUN with offloads: the header, and the bytes that follow it
// in parts, where they lie (a merged segment: its first packet's headers
// with the segment's lengths and checksums, then each packet's payload).
struct OffloadedWrite {
  VirtioNetHeader header;
  std::span<const std::span<const uint8_t>> parts;
};
// A write's parts end to end (a copy).
[[nodiscard]] std::vector<uint8_t> joined(const OffloadedWrite& write);

// What a TCP or UDP packet that may join a segment looks like (the
// coalescer's view of it).
struct TcpView {
  uint32_t start = 0;    // transport header
  uint32_t header = 0;   // IP and TCP headers
  uint32_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};
struct UdpView {
  uint32_t start = 0;    // UDP header
  uint32_t payload = 0;
};

// Collects the decrypted packets that one UDP handler pass after another
// writes, and hands them to the interface in as few writes as it can: TCP
// packets of one flow that follow each other in sequence, carry the same
// headers apart from lengths, identification, sequence number, PSH and
// checksums, have right checksums and payloads of one size (the last may be
// shorter) go as one segment with a TCP GSO header (up to 64 KiB); every
// other packet goes alone, with an empty header. Packets of one flow keep
// their order; flows may be interleaved differently than they came. A packet
// that has no flow to go by (an IPv4 fragment, IPv6 with extension headers,
// another protocol) keeps its place among the packets between its two
// addresses, whatever their flow.
// A segment is written from where its packets lie (a scatter write): only
// its first packet's headers are copied, to carry the segment's lengths and
// checksums.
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
  // add without the copy: the caller keeps `packet`'s bytes as they are
  // until the writes are out.
  bool add_view(std::span<const uint8_t> packet);
  [[nodiscard]] bool empty() const { return held_.empty(); }
  [[nodiscard]] size_t size() const { return held_.size(); }

  // The writes for everything held, in order, passed to `write` one by one;
  // then empties the collection. The spans are valid during the call only.
  template <class Write>
  void flush(Write&& write) {
    prepare();
    write_prepared(write);
  }
  // flush in two steps, so that the merging runs before a thread's turn to
  // write and only the writes in it: prepare builds the writes,
  // write_prepared hands them out and empties the collection.
  void prepare() { build(); }
  template <class Write>
  void write_prepared(Write&& write) {
    const std::span<const std::span<const uint8_t>> parts(parts_);
    for (const Planned& w : writes_) write(OffloadedWrite{w.header, parts.subspan(w.first, w.count)});
    held_.clear();
    copies_.clear();
    writes_.clear();
    parts_.clear();
    heads_.clear();
  }

 private:
  // A packet held: where it lies, or (`view` null) where its copy lies in
  // copies_.
  struct Held {
    const uint8_t* view = nullptr;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  // A write: its header and its parts in parts_.
  struct Planned {
    VirtioNetHeader header;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  // Packets of one flow that go out as one write: the first and last held
  // index and the count (the members in between through next_).
  struct Run {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t count = 0;
    std::optional<TcpView> first_tcp;
    std::optional<TcpView> last_tcp;
    std::optional<UdpView> udp;  // a UDP run: its first datagram
    uint32_t total = 0;          // IP length of the merged packet
    bool open = false;
    std::array<uint8_t, 37> key{};
    size_t key_size = 0;
  };

  [[nodiscard]] std::span<const uint8_t> held(uint32_t i) const {
    const Held& h = held_[i];
    return {h.view != nullptr ? h.view : copies_.data() + h.offset, h.length};
  }
  // The runs of held packets (runs_, and their members through next_).
  void build();
  void plan_runs();
  // The write of run `r` (more than one packet): its first packet's headers
  // rewritten into heads_ (which has room for them), then the payloads.
  void plan_merged(const Run& r);

  const bool udp_;
  std::vector<uint8_t> copies_;
  std::vector<Held> held_;
  std::vector<Run> runs_;
  std::vector<uint32_t> next_;  // per held packet: its run's next member
  std::vector<uint8_t> heads_;
  std::vector<std::span<const uint8_t>> parts_;
  std::vector<Planned> writes_;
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
