#pragma once
// What Linux makes of a write to a TUN interface opened with IFF_VNET_HDR, and
// of the packets around it, written here from the kernel's documented rules
// and without the device code it checks (the offload fuzz targets compare
// that code with this). Sources: the virtio-net header as OASIS VIRTIO 1.1
// (section 5.1.6) defines it; the checks of virtio_net_hdr_to_skb
// (include/linux/virtio_net.h) and tun_get_user; the segmentation of
// tcp_gso_segment, __udp_gso_segment and inet_gso_segment; RFC 1071 sums;
// RFC 6864 for the identification of atomic IPv4 datagrams.
//
// Where the kernel leaves a choice this side is stricter, and says so: the
// checksum start must be the transport header itself, a segment must carry
// a checksum for the kernel to finish, its IP length must be the write's
// length, and its header length (hdr_len) must end where the payload starts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace virtio_reference {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoTcpV6 = 4;
inline constexpr uint8_t kGsoUdpL4 = 5;
inline constexpr uint8_t kGsoEcn = 0x80;
// UDP_MAX_SEGMENTS of the kernels before 6.8 (later ones take 128).
inline constexpr uint32_t kMaxUdpSegments = 64;

// The legacy virtio-net header: [1] flags [1] gso_type [2] hdr_len
// [2] gso_size [2] csum_start [2] csum_offset, little-endian.
struct Header {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
[[nodiscard]] Header parse_header(std::span<const uint8_t, 10> bytes);

uint16_t be16(std::span<const uint8_t> p, size_t at);
void put_be16(std::span<uint8_t> p, size_t at, uint16_t v);
// The RFC 1071 sum of `data` (big-endian words, an odd byte padded with
// zero) added to `sum`, folded to 16 bits.
[[nodiscard]] uint16_t ones_sum(std::span<const uint8_t> data, uint32_t sum = 0);
// The pseudo-header sum (RFC 793, RFC 8200 8.1) of an IPv4 or IPv6 packet for
// `protocol` and transport length `length`, folded, not complemented.
[[nodiscard]] uint16_t pseudo_sum(std::span<const uint8_t> ip, uint8_t protocol, uint32_t length);
// Fills in the IPv4 header checksum of `ip` (a no-op for IPv6).
void fix_ipv4_checksum(std::span<uint8_t> ip);
// Fills in the TCP or UDP checksum at `start` (the transport header) over the
// transport bytes up to the end of `ip`. UDP's 0 is sent as 0xFFFF.
void fix_transport_checksum(std::span<uint8_t> ip, size_t start, uint8_t protocol);

// The packets one write stands for once the kernel has taken it (a segment
// cut as the kernel cuts it, a checksum left to it finished), or the rule it
// breaks; a write that leaves nothing to the kernel stands for its packet,
// whatever that is. `udp_segments`: the interface was given UDP segmentation
// (USO).
// A read (`read`) brings the same, but its hdr_len (the length of the
// kernel's linear part) says nothing.
struct Verdict {
  const char* broken = nullptr;
  std::vector<Bytes> packets;
};
[[nodiscard]] Verdict kernel_view(const Header& header, std::span<const uint8_t> packet,
                                  bool udp_segments, bool read = false);

// Which flow an IP packet belongs to, as far as its bytes tell. A TCP or UDP
// packet whose ports are there is of one flow; a fragment without them (an
// IPv4 fragment past the first, an IPv6 one) may be of any flow of its
// addresses and protocol (any protocol when an IPv6 header chain hides it);
// anything the kernel would drop, or that is neither TCP nor UDP, is of none
// of them (its order among the flows does not matter).
struct FlowClass {
  enum class Kind : uint8_t { None, Flow, Partial } kind = Kind::None;
  uint8_t version = 0;
  uint8_t protocol = 0;  // 0 for a Partial of any protocol
  std::array<uint8_t, 32> addresses{};
  std::array<uint8_t, 4> ports{};
};
[[nodiscard]] FlowClass classify(std::span<const uint8_t> packet);
// Whether the order of two packets must be kept: they may be of one flow.
[[nodiscard]] bool related(const FlowClass& a, const FlowClass& b);

// Whether `out` stands for `in` to the receiving stack: the same bytes, but
// for the identification (and so the header checksum) of an atomic IPv4
// datagram (DF set, RFC 6864 4.1), when both header checksums are right or
// both wrong, and a TCP checksum sent as 0xFFFF for 0 (one's complement's
// two zeros).
[[nodiscard]] bool same_packet(std::span<const uint8_t> in, std::span<const uint8_t> out);

// Checks a delivery: every packet of `in` appears in `out` once, nothing
// else does, and two packets that may be of one flow come out in the order
// they went in. Returns the broken property, or nullptr; when it broke, both
// lists are printed to stderr, a line per packet.
[[nodiscard]] const char* check_delivery(const std::vector<Bytes>& in,
                                         const std::vector<Bytes>& out);

}  // namespace virtio_reference
