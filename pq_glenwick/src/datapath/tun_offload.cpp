// Segmentation, checksums and coalescing for a TUN interface with offloads
// (see tun_offload.h). Every offset used below is checked against the packet
// before it is used; field edits go through get16/put16 on spans.

#include "pq_glenwick/src/datapath/tun_offload.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device::offload {
namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpUrg = 0x20;
constexpr uint8_t kTcpEce = 0x40;
constexpr uint8_t kTcpCwr = 0x80;
constexpr uint32_t kMaxIpLength = 65535;

uint16_t get16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
}
uint32_t get32(std::span<const uint8_t> p, size_t at) {
  return (uint32_t{get16(p, at)} << 16) | get16(p, at + 2);
}
void put16(std::span<uint8_t> p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::span<uint8_t> p, size_t at, uint32_t v) {
  put16(p, at, static_cast<uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<uint16_t>(v));
}

// The IPv4 header checksum, recomputed in place.
void fix_ipv4_header_checksum(std::span<uint8_t> header) {
  put16(header, 10, 0);
  put16(header, 10, static_cast<uint16_t>(~checksum_fold(checksum_add(header, 0))));
}

// The complete checksum of the transport part of `packet` (from `start`),
// stored at start + `field` (whose old content is ignored).
void finish_transport_checksum(std::span<uint8_t> packet, uint32_t start, uint32_t field,
                               uint8_t protocol) {
  put16(packet, start + field, 0);
  const uint32_t length = static_cast<uint32_t>(packet.size()) - start;
  uint32_t sum = pseudo_header_sum(packet, protocol, length);
  sum = checksum_add(packet.subspan(start), sum);
  uint16_t value = static_cast<uint16_t>(~checksum_fold(sum));
  if (value == 0 && protocol == kProtoUdp) value = 0xFFFF;  // 0 means "none" for UDP
  put16(packet, start + field, value);
}

// Where the transport header of a plain IP packet starts, and its protocol:
// IPv4 without options worries or fragments, IPv6 without extension headers.
struct Transport {
  uint32_t start = 0;
  uint32_t end = 0;  // the IP packet's own length (may be less than the buffer)
  uint8_t protocol = 0;
};
std::optional<Transport> transport_of(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    const uint32_t ihl = uint32_t{p[0] & 0x0Fu} * 4;
    const uint32_t total = get16(p, 2);
    if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
    if ((get16(p, 6) & 0x3FFF) != 0) return std::nullopt;  // a fragment
    return Transport{ihl, total, p[9]};
  }
  if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    const uint32_t total = 40u + get16(p, 4);
    if (total > p.size()) return std::nullopt;
    return Transport{40, total, p[6]};
  }
  return std::nullopt;
}

}  // namespace

common::Result<VirtioNetHeader, OffloadError> parse_virtio_net_header(
    std::span<const uint8_t> bytes) {
  common::ByteReader r(bytes);
  VirtioNetHeader h;
  h.flags = r.u8();
  h.gso_type = r.u8();
  h.hdr_len = r.u16_le();
  h.gso_size = r.u16_le();
  h.csum_start = r.u16_le();
  h.csum_offset = r.u16_le();
  if (!r.ok()) return common::fail(OffloadError::ShortHeader);
  return h;
}

void write_virtio_net_header(const VirtioNetHeader& h, std::span<uint8_t> out) {
  common::SpanWriter w(out);
  w.u8(h.flags);
  w.u8(h.gso_type);
  w.u16_le(h.hdr_len);
  w.u16_le(h.gso_size);
  w.u16_le(h.csum_start);
  w.u16_le(h.csum_offset);
}

namespace {

// The 32-bit words of the whole 16-byte blocks of `p` summed in 64 bits (in
// the host's byte order); `n` rounded down to whole blocks.
uint64_t sum_blocks(const uint8_t* p, size_t n) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i low = zero;
  __m128i high = zero;
  for (size_t i = 0; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(v, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(v, zero));
  }
  std::array<uint64_t, 2> lanes{};
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes.data()), _mm_add_epi64(low, high));
  return lanes[0] + lanes[1];
#elif defined(__ARM_NEON)
  uint64x2_t acc = vdupq_n_u64(0);
  for (size_t i = 0; i + 16 <= n; i += 16) {
    acc = vpadalq_u32(acc, vreinterpretq_u32_u8(vld1q_u8(p + i)));
  }
  return vgetq_lane_u64(acc, 0) + vgetq_lane_u64(acc, 1);
#else
  uint64_t acc = 0;
  for (size_t i = 0; i + 16 <= n; i += 16) {
    for (size_t k = 0; k < 16; k += 4) {
      uint32_t w = 0;
      std::memcpy(&w, p + i + k, 4);
      acc += w;
    }
  }
  return acc;
#endif
}

}  // namespace

uint32_t checksum_add(std::span<const uint8_t> data, uint32_t sum) {
  // Summed in the host's byte order, 32 bits at a time (16 bytes a step
  // where the processor has vectors), and swapped at the end: the one's
  // complement sum does not care (RFC 1071, 2(B)).
  const size_t n = data.size();
  size_t i = n & ~size_t{15};
  uint64_t acc = sum_blocks(data.data(), i);
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, data.data() + i, 8);
    acc += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  for (; i + 2 <= n; i += 2) {
    uint16_t w = 0;
    std::memcpy(&w, data.data() + i, 2);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  auto folded = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<uint16_t>((folded >> 8) | (folded << 8));
  }
  uint32_t total = sum + folded;
  if (i < n) total += uint32_t{data[i]} << 8;
  return (total & 0xFFFF) + (total >> 16);
}

uint16_t checksum_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t pseudo_header_sum(std::span<const uint8_t> ip, uint8_t protocol, uint32_t length) {
  uint32_t sum = protocol;
  if ((ip[0] >> 4) == 4) {
    sum = checksum_add(ip.subspan(12, 8), sum);
    sum += length;
  } else {
    sum = checksum_add(ip.subspan(8, 32), sum);
    sum += length >> 16;
    sum += length & 0xFFFF;
  }
  return sum;
}

uint32_t flow_lane(std::span<const uint8_t> p, uint32_t lanes) {
  if (lanes <= 1 || p.empty()) return 0;
  const uint8_t version = p[0] >> 4;
  std::span<const uint8_t> addresses;
  if (version == 4 && p.size() >= 20) {
    addresses = p.subspan(12, 8);
  } else if (version == 6 && p.size() >= 40) {
    addresses = p.subspan(8, 32);
  } else {
    return 0;
  }
  // FNV-1a over the addresses, the protocol and the ports.
  uint32_t hash = 2166136261u;
  const auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 16777619u; };
  for (const uint8_t b : addresses) mix(b);
  const std::optional<Transport> t = transport_of(p);
  if (t && (t->protocol == kProtoTcp || t->protocol == kProtoUdp) && p.size() >= t->start + 4u) {
    mix(t->protocol);
    for (uint32_t i = 0; i < 4; ++i) mix(p[t->start + i]);
  }
  hash ^= hash >> 15;
  return hash % lanes;
}

bool needs_all_lanes(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    return p.size() >= 20 && (p[9] == kProtoTcp || p[9] == kProtoUdp) &&
           (get16(p, 6) & 0x3FFF) != 0;
  }
  if (version != 6 || p.size() < 40) return false;
  switch (p[6]) {
    case 0:    // hop-by-hop options
    case 43:   // routing
    case 44:   // fragment
    case 50:   // encapsulating security payload
    case 51:   // authentication
    case 60:   // destination options
    case 135:  // mobility
    case 139:  // host identity
    case 140:  // shim6
    case 253:  // experiments
    case 254:
      return true;
    default:
      return false;
  }
}

bool transport_checksum_ok(std::span<const uint8_t> p) {
  const std::optional<Transport> t = transport_of(p);
  if (!t || (t->protocol != kProtoTcp && t->protocol != kProtoUdp)) return false;
  const std::span<const uint8_t> l4 = p.subspan(t->start, t->end - t->start);
  const uint32_t field = t->protocol == kProtoTcp ? 16 : 6;
  if (l4.size() < field + 2) return false;
  if (t->protocol == kProtoUdp && (p[0] >> 4) == 4 && get16(l4, 6) == 0) return true;
  uint32_t sum = pseudo_header_sum(p, t->protocol, static_cast<uint32_t>(l4.size()));
  sum = checksum_add(l4, sum);
  return checksum_fold(sum) == 0xFFFF;
}

common::Result<void, OffloadError> split_offloaded(const VirtioNetHeader& h,
                                                   std::span<const uint8_t> packet,
                                                   PacketList& out) {
  const uint8_t gso = h.gso_type & static_cast<uint8_t>(~kGsoEcn);
  const bool needs_csum = (h.flags & kFlagNeedsCsum) != 0;
  if (gso == kGsoNone) {
    if (needs_csum && (h.csum_start >= packet.size() ||
                       uint32_t{h.csum_start} + h.csum_offset + 2 > packet.size())) {
      return common::fail(OffloadError::Malformed);
    }
    const auto offset = static_cast<uint32_t>(out.bytes.size());
    out.bytes.insert(out.bytes.end(), packet.begin(), packet.end());
    out.packets.emplace_back(offset, static_cast<uint32_t>(packet.size()));
    if (needs_csum) {
      // The field holds the pseudo-header sum: the sum from csum_start on,
      // folded and complemented, is the checksum.
      std::span<uint8_t> p = std::span<uint8_t>(out.bytes).subspan(offset, packet.size());
      const uint32_t sum = checksum_add(p.subspan(h.csum_start), 0);
      uint16_t value = static_cast<uint16_t>(~checksum_fold(sum));
      if (value == 0) value = 0xFFFF;
      put16(p, uint32_t{h.csum_start} + h.csum_offset, value);
    }
    return {};
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6 && gso != kGsoUdpL4) {
    return common::fail(OffloadError::Unsupported);
  }
  if (packet.size() < 20 || h.gso_size == 0) return common::fail(OffloadError::Malformed);
  const uint8_t version = packet[0] >> 4;
  const bool v4 = version == 4;
  if ((gso == kGsoTcpV4 && !v4) || (gso == kGsoTcpV6 && version != 6) ||
      (version != 4 && version != 6)) {
    return common::fail(OffloadError::Malformed);
  }
  const bool tcp = gso != kGsoUdpL4;
  const uint8_t protocol = tcp ? kProtoTcp : kProtoUdp;
  uint32_t start = 0;
  if (v4) {
    start = uint32_t{packet[0] & 0x0Fu} * 4;
    if (start < 20 || packet[9] != protocol) return common::fail(OffloadError::Malformed);
  } else {
    start = needs_csum ? h.csum_start : 40;
    if (packet.size() < 40 || start < 40 || (start == 40 && packet[6] != protocol)) {
      return common::fail(OffloadError::Malformed);
    }
  }
  if (needs_csum && h.csum_start != start) return common::fail(OffloadError::Malformed);
  if (packet.size() < start + (tcp ? 20u : 8u)) return common::fail(OffloadError::Malformed);
  const uint32_t transport_header = tcp ? static_cast<uint32_t>(packet[start + 12] >> 4) * 4 : 8;
  const uint32_t header = start + transport_header;
  if ((tcp && transport_header < 20) || packet.size() < header) {
    return common::fail(OffloadError::Malformed);
  }
  const auto payload = static_cast<uint32_t>(packet.size()) - header;
  const uint32_t segments = payload == 0 ? 1 : (payload + h.gso_size - 1) / h.gso_size;
  const uint32_t seq = tcp ? get32(packet, start + 4) : 0;
  const uint16_t id = v4 ? get16(packet, 4) : 0;
  const uint8_t flags = tcp ? packet[start + 13] : 0;

  out.bytes.reserve(out.bytes.size() + packet.size() + size_t{segments} * header);
  for (uint32_t i = 0; i < segments; ++i) {
    const uint32_t from = i * h.gso_size;
    const uint32_t chunk = std::min<uint32_t>(h.gso_size, payload - from);
    const auto offset = static_cast<uint32_t>(out.bytes.size());
    const uint32_t length = header + chunk;
    out.bytes.insert(out.bytes.end(), packet.begin(), packet.begin() + header);
    out.bytes.insert(out.bytes.end(), packet.begin() + header + from,
                     packet.begin() + header + from + chunk);
    std::span<uint8_t> p = std::span<uint8_t>(out.bytes).subspan(offset, length);
    if (v4) {
      put16(p, 2, static_cast<uint16_t>(length));
      put16(p, 4, static_cast<uint16_t>(id + i));
      fix_ipv4_header_checksum(p.first(start));
    } else {
      put16(p, 4, static_cast<uint16_t>(length - 40));
    }
    if (tcp) {
      put32(p, start + 4, seq + from);
      uint8_t f = flags;
      if (i + 1 < segments) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
      p[start + 13] = f;
      finish_transport_checksum(p, start, 16, kProtoTcp);
    } else {
      put16(p, start + 4, static_cast<uint16_t>(length - start));
      finish_transport_checksum(p, start, 6, kProtoUdp);
    }
    out.packets.emplace_back(offset, length);
  }
  return {};
}

// ---- reads ----

OffloadedReads::OffloadedReads(std::string name, const common::Clock& clock)
    : name_(std::move(name)), log_throttle_(clock, 1, kDropLogWindow) {}

std::span<uint8_t> OffloadedReads::buffer() {
  if (raw_.empty()) {
    raw_.resize(kReadSize);
    // A segment of small packets takes a header per packet more.
    segments_.bytes.reserve(2 * kReadSize);
  }
  return raw_;
}

bool OffloadedReads::take(size_t n) {
  if (n > raw_.size()) {
    drop("longer than the buffer");
    return false;
  }
  const std::span<const uint8_t> raw(raw_.data(), n);
  auto header = parse_virtio_net_header(raw);
  if (!header) {
    drop("no header");
    return false;
  }
  if (!split_offloaded(*header, raw.subspan(kVirtioNetHeaderSize), segments_)) {
    drop("a segment that cannot be cut");
    return false;
  }
  return true;
}

void OffloadedReads::drop(std::string_view why) {
  const uint64_t total = drops_.fetch_add(1) + 1;
  common::log::throttled(log_throttle_, common::log::Level::Warn, kDeviceTarget,
                         "{}: dropped a read of the interface ({}), {} so far", name_, why, total);
}

// ---- coalescing ----

namespace {

// Whether an IPv4 packet without options has a right header checksum (an
// IPv6 one has none). The kernel drops a packet whose header checksum is
// wrong, and would take it once its cut had made a new one.
bool ip_header_ok(std::span<const uint8_t> p, const Transport& t) {
  if ((p[0] >> 4) != 4) return true;
  return t.start == 20 && checksum_fold(checksum_add(p.first(20), 0)) == 0xFFFF;
}

// The TCP packets that may be merged: IPv4 without options or fragments,
// IPv6 without extension headers, an ACK with payload and no other flag than
// PSH, right checksums.
std::optional<TcpView> mergeable_tcp(std::span<const uint8_t> p) {
  const std::optional<Transport> t = transport_of(p);
  if (!t || t->protocol != kProtoTcp || t->end != p.size()) return std::nullopt;
  if (!ip_header_ok(p, *t)) return std::nullopt;
  if (p.size() < t->start + 20u) return std::nullopt;
  TcpView v;
  v.start = t->start;
  v.header = t->start + static_cast<uint32_t>(p[t->start + 12] >> 4) * 4;
  if (v.header < t->start + 20 || v.header >= p.size()) return std::nullopt;
  v.payload = static_cast<uint32_t>(p.size()) - v.header;
  v.seq = get32(p, t->start + 4);
  v.flags = p[t->start + 13];
  constexpr uint8_t kOthers = kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpEce | kTcpCwr;
  if ((v.flags & kTcpAck) == 0 || (v.flags & kOthers) != 0) return std::nullopt;
  if (!transport_checksum_ok(p)) return std::nullopt;
  return v;
}

// The UDP datagrams that may be merged (when the interface takes UDP
// segments): IPv4 without options or fragments with a right header checksum,
// IPv6 without extension headers, a UDP length that is the packet's, a
// payload, and a checksum that is there and right (one of 0, "none", would
// come out with a checksum).
std::optional<UdpView> mergeable_udp(std::span<const uint8_t> p) {
  const std::optional<Transport> t = transport_of(p);
  if (!t || t->protocol != kProtoUdp || t->end != p.size()) return std::nullopt;
  if (!ip_header_ok(p, *t)) return std::nullopt;
  if (p.size() <= t->start + 8u || get16(p, t->start + 4) != p.size() - t->start) {
    return std::nullopt;
  }
  if (get16(p, t->start + 6) == 0 || !transport_checksum_ok(p)) return std::nullopt;
  return UdpView{t->start, static_cast<uint32_t>(p.size()) - t->start - 8};
}

// The protocol, addresses and ports of a TCP or UDP packet (IPv4 without
// options, IPv6): the key of its flow. Empty for anything else.
std::span<const uint8_t> flow_bytes(std::span<const uint8_t> p, std::array<uint8_t, 37>& key) {
  const std::optional<Transport> t = transport_of(p);
  if (!t || (t->protocol != kProtoTcp && t->protocol != kProtoUdp) || p.size() < t->start + 4u) {
    return {};
  }
  const bool v4 = (p[0] >> 4) == 4;
  const size_t addresses = v4 ? 8 : 32;
  key[0] = static_cast<uint8_t>((p[0] & 0xF0) | (t->protocol == kProtoUdp ? 1 : 0));
  std::copy_n(p.begin() + (v4 ? 12 : 8), addresses, key.begin() + 1);
  std::copy_n(p.begin() + t->start, 4, key.begin() + 1 + addresses);
  return std::span<const uint8_t>(key).first(1 + addresses + 4);
}

// The source and destination addresses of an IPv4 or IPv6 packet (in the
// order a flow key holds them); empty when the header is too short.
std::span<const uint8_t> addresses_of(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  const uint8_t version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) return p.subspan(12, 8);
  if (version == 6 && p.size() >= 40) return p.subspan(8, 32);
  return {};
}

// Whether a flow key (flow_bytes) is of the IP version of `first_byte` and
// between `addresses` (addresses_of).
bool same_addresses(const std::array<uint8_t, 37>& key, std::span<const uint8_t> addresses,
                    uint8_t first_byte) {
  return (key[0] & 0xF0) == (first_byte & 0xF0) &&
         std::equal(addresses.begin(), addresses.end(), key.begin() + 1);
}

// Whether packet `b` may follow `a` (of one IP version) in one segment: the
// same IP header but for length, identification (IPv4) and checksum. The
// kernel's cut numbers the segments up from the first one's identification,
// so without DF `b`'s must be one above `a`'s; an atomic datagram's
// identification means nothing and may change (RFC 6864).
bool same_ip_headers(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const auto equal = [&](size_t from, size_t to) {
    return std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
  };
  if ((a[0] >> 4) == 4) {
    const bool atomic = (a[6] & 0x40) != 0;
    return equal(0, 2) && equal(6, 10) && equal(12, 20) &&
           (atomic || get16(b, 4) == static_cast<uint16_t>(get16(a, 4) + 1));
  }
  return equal(0, 4) && equal(6, 40);
}

// Whether `b` may follow `a` in one segment, apart from sequence and sizes:
// the same IP header but for length, identification and checksum, the same
// TCP header but for sequence, PSH and checksum.
bool same_headers(std::span<const uint8_t> a, const TcpView& va, std::span<const uint8_t> b,
                  const TcpView& vb) {
  if (va.header != vb.header || va.start != vb.start) return false;
  const auto equal = [&](size_t from, size_t to) {
    return std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
  };
  if (!same_ip_headers(a, b)) return false;
  const size_t s = va.start;
  return equal(s, s + 4) && equal(s + 8, s + 13) &&
         ((a[s + 13] | kTcpPsh) == (b[s + 13] | kTcpPsh)) && equal(s + 14, s + 16) &&
         equal(s + 18, va.header);
}

// Whether UDP datagram `b` may follow `a` in one segment: the same IP
// header but for length, identification and checksum, the same ports.
bool same_udp_headers(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t start) {
  return same_ip_headers(a, b) &&
         std::equal(a.begin() + start, a.begin() + start + 4, b.begin() + start);
}

}  // namespace

std::vector<uint8_t> joined(const OffloadedWrite& write) {
  std::vector<uint8_t> out;
  for (const std::span<const uint8_t> part : write.parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

bool TunCoalescer::add(std::span<const uint8_t> packet) {
  const auto offset = static_cast<uint32_t>(copies_.size());
  copies_.insert(copies_.end(), packet.begin(), packet.end());
  held_.push_back({nullptr, offset, static_cast<uint32_t>(packet.size())});
  return held_.size() >= kMaxPackets;
}

bool TunCoalescer::add_view(std::span<const uint8_t> packet) {
  held_.push_back({packet.data(), 0, static_cast<uint32_t>(packet.size())});
  return held_.size() >= kMaxPackets;
}

void TunCoalescer::plan_runs() {
  constexpr uint32_t kNone = UINT32_MAX;
  runs_.clear();
  next_.assign(held_.size(), kNone);
  const auto join = [&](Run& run, uint32_t i) {
    next_[run.last] = i;
    run.last = i;
    ++run.count;
  };
  for (uint32_t i = 0; i < held_.size(); ++i) {
    const std::span<const uint8_t> p = held(i);
    std::array<uint8_t, 37> key{};
    const std::span<const uint8_t> flow = flow_bytes(p, key);
    const std::optional<TcpView> view = flow.empty() ? std::nullopt : mergeable_tcp(p);
    const std::optional<UdpView> udp =
        flow.empty() || !udp_ || view ? std::nullopt : mergeable_udp(p);
    Run* open = nullptr;
    if (!flow.empty()) {
      for (Run& r : runs_) {
        if (r.open && r.key_size == flow.size() &&
            std::equal(flow.begin(), flow.end(), r.key.begin())) {
          open = &r;
          break;
        }
      }
    } else {
      // No key (an IPv4 fragment, IPv6 with extension headers, neither TCP
      // nor UDP), yet it may belong to an open run's flow: the runs between
      // its two addresses take no more, so that their flows' later packets
      // are written after it. Without addresses to compare, none does.
      const std::span<const uint8_t> between = addresses_of(p);
      for (Run& r : runs_) {
        if (r.open && (between.empty() || same_addresses(r.key, between, p[0]))) r.open = false;
      }
    }
    if (open != nullptr && view) {
      const std::span<const uint8_t> last = held(open->last);
      const TcpView& lv = *open->last_tcp;
      if ((lv.flags & kTcpPsh) == 0 && lv.payload == open->first_tcp->payload &&
          view->payload <= open->first_tcp->payload && view->seq == lv.seq + lv.payload &&
          open->total + view->payload <= kMaxIpLength && same_headers(last, lv, p, *view)) {
        join(*open, i);
        open->last_tcp = view;
        open->total += view->payload;
        continue;
      }
    }
    if (open != nullptr && udp && open->udp) {
      // Datagrams of one size; a shorter one is the run's last.
      const std::span<const uint8_t> last = held(open->last);
      const uint32_t size = open->udp->payload;
      if (udp->payload <= size && last.size() == held(open->first).size() &&
          open->count < kMaxUdpSegments && open->total + udp->payload <= kMaxIpLength &&
          same_udp_headers(last, p, udp->start)) {
        join(*open, i);
        open->total += udp->payload;
        continue;
      }
    }
    // This packet starts its own run; the flow's earlier run takes no more.
    if (open != nullptr) open->open = false;
    Run r;
    r.first = r.last = i;
    r.count = 1;
    if (view || udp) {
      r.first_tcp = r.last_tcp = view;
      r.udp = udp;
      r.total = static_cast<uint32_t>(p.size());
      r.open = true;
      std::copy(flow.begin(), flow.end(), r.key.begin());
      r.key_size = flow.size();
    }
    runs_.push_back(r);
  }
}

void TunCoalescer::plan_merged(const Run& r) {
  const std::span<const uint8_t> first = held(r.first);
  const uint32_t start = r.udp ? r.udp->start : r.first_tcp->start;
  const uint32_t header = r.udp ? start + 8 : r.first_tcp->header;
  const size_t at = heads_.size();
  heads_.insert(heads_.end(), first.begin(), first.begin() + header);
  const std::span<uint8_t> s(heads_.data() + at, header);
  const bool v4 = (s[0] >> 4) == 4;
  if (v4) {
    put16(s, 2, static_cast<uint16_t>(r.total));
    fix_ipv4_header_checksum(s.first(start));
  } else {
    put16(s, 4, static_cast<uint16_t>(r.total - 40));
  }
  // For the kernel to finish each segment's checksum: the pseudo-header sum
  // of the whole, not complemented.
  const uint32_t transport_length = r.total - start;
  VirtioNetHeader h;
  h.flags = kFlagNeedsCsum;
  h.hdr_len = static_cast<uint16_t>(header);
  h.csum_start = static_cast<uint16_t>(start);
  if (r.udp) {
    put16(s, start + 4, static_cast<uint16_t>(transport_length));
    put16(s, start + 6, checksum_fold(pseudo_header_sum(s, kProtoUdp, transport_length)));
    h.gso_type = kGsoUdpL4;
    h.gso_size = static_cast<uint16_t>(r.udp->payload);
    h.csum_offset = 6;
  } else {
    s[start + 13] = static_cast<uint8_t>(s[start + 13] | (r.last_tcp->flags & kTcpPsh));
    put16(s, start + 16, checksum_fold(pseudo_header_sum(s, kProtoTcp, transport_length)));
    h.gso_type = v4 ? kGsoTcpV4 : kGsoTcpV6;
    h.gso_size = static_cast<uint16_t>(r.first_tcp->payload);
    h.csum_offset = 16;
  }
  writes_.push_back({h, static_cast<uint32_t>(parts_.size()), r.count + 1});
  parts_.push_back(s);
  for (uint32_t k = r.first;; k = next_[k]) {
    parts_.push_back(held(k).subspan(header));
    if (k == r.last) break;
  }
}

void TunCoalescer::build() {
  plan_runs();
  // Room for every merged run's headers first: the parts point into it.
  size_t head_bytes = 0;
  for (const Run& r : runs_) {
    if (r.count > 1) head_bytes += r.udp ? r.udp->start + 8 : r.first_tcp->header;
  }
  heads_.clear();
  heads_.reserve(head_bytes);
  for (const Run& r : runs_) {
    if (r.count > 1) {
      plan_merged(r);
      continue;
    }
    writes_.push_back({VirtioNetHeader{}, static_cast<uint32_t>(parts_.size()), 1});
    parts_.push_back(held(r.first));
  }
}

void CoalescingTun::write(std::span<const uint8_t> packet) {
  if (coalescer_.add(packet)) flush();
}

void CoalescingTun::flush() {
  if (coalescer_.empty()) return;
  coalescer_.flush([this](const OffloadedWrite& w) {
    std::array<uint8_t, kVirtioNetHeaderSize> header{};
    write_virtio_net_header(w.header, header);
    inner_->write_offloaded(header, w.parts);
  });
}

}  // namespace glenwick::device::offload
