/*
 * Works out what the kernel makes of a packet and its virtio-net header, and checks that a set of
 * packets was delivered whole and in order. kernel_view either gives a reason to refuse a write or
 * returns the packets the kernel would send, cut and checksummed. check_delivery pairs what went
 * in with what came out through same_packet, then uses classify and related to find the pairs
 * whose order matters. The functions share no state. The checksum work rests on ones_sum, which
 * returns the sum uncomplemented: data that includes a right checksum adds up to 0xFFFF.
 */
#include "fuzz/virtio_reference.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace virtio_reference {
namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kCwr = 0x80;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kFragmentOffset = 0x1FFF;

// A refusal has a reason and no packets; an accepted write has nullptr as its reason.
Verdict refuse(const char* why) { return {why, {}}; }

// The transport header of a packet with no IPv4 options worries: the IPv4
// header's own length, or 40 for IPv6 when no extension header comes first.
struct Transport {
  uint32_t start = 0;
  uint32_t end = 0;  // the IP length
  uint8_t protocol = 0;
};

bool ipv4_header_right(std::span<const uint8_t> p, uint32_t ihl) {
  return ones_sum(p.first(ihl)) == 0xFFFF;
}

// Whether the TCP or UDP packet in [start, end) has a whole header and a right
// checksum (UDP over IPv4 may carry none) and a UDP length that is its own.
bool transport_right(std::span<const uint8_t> p, uint32_t start, uint32_t end, uint8_t protocol) {
  const std::span<const uint8_t> l4 = p.subspan(start, end - start);
  if (protocol == kTcp) {
    if (l4.size() < 20 || (l4[12] >> 4) * 4u < 20 || (l4[12] >> 4) * 4u > l4.size()) return false;
  } else {
    if (l4.size() < 8 || be16(l4, 4) != l4.size()) return false;
    // Over IPv4 a stored 0 means that the sender made no checksum; IPv6 has no such exception
    // here.
    if ((p[0] >> 4) == 4 && be16(l4, 6) == 0) return true;
  }
  const auto length = static_cast<uint32_t>(l4.size());
  return ones_sum(l4, pseudo_sum(p.first(start), protocol, length)) == 0xFFFF;
}

// The checksum the kernel stores after summing `segment` from `start`, with
// the field at start + `field` holding the partial sum `partial`.
void finish(Bytes& segment, uint32_t start, uint32_t field, uint16_t partial, bool udp) {
  put_be16(segment, start + field, partial);
  const std::span<const uint8_t> l4 = std::span<const uint8_t>(segment).subspan(start);
  uint16_t value = static_cast<uint16_t>(~ones_sum(l4));
  // A UDP checksum of 0 would read as none, so its equal in ones' complement is stored.
  if (value == 0 && udp) value = 0xFFFF;
  put_be16(segment, start + field, value);
}

}  // namespace

// The 16-bit fields are little-endian, unlike the packet's: bytes 0x34 0x12 read as 0x1234. The
// values are given in the order of Header's fields.
Header parse_header(std::span<const uint8_t, 10> b) {
  const auto le16 = [&](size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); };
  return {b[0], b[1], le16(2), le16(4), le16(6), le16(8)};
}

uint16_t be16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

void put_be16(std::span<uint8_t> p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words to `sum`, with a last odd byte as the high half of a word, and
// folds the carries back in: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002. The 64-bit total leaves
// room for the carries. The result is 0 only if everything added was 0.
uint16_t ones_sum(std::span<const uint8_t> data, uint32_t sum) {
  uint64_t total = sum;
  for (size_t i = 0; i < data.size(); i += 2) {
    total += uint32_t{data[i]} << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
  }
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  return static_cast<uint16_t>(total);
}

uint16_t pseudo_sum(std::span<const uint8_t> ip, uint8_t protocol, uint32_t length) {
  const bool v4 = (ip[0] >> 4) == 4;
  const uint32_t sum = ones_sum(v4 ? ip.subspan(12, 8) : ip.subspan(8, 32));
  return ones_sum({}, sum + protocol + (length >> 16) + (length & 0xFFFF));
}

void fix_ipv4_checksum(std::span<uint8_t> ip) {
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return;
  const uint32_t ihl = (ip[0] & 0x0Fu) * 4;
  if (ihl < 20 || ihl > ip.size()) return;
  put_be16(ip, 10, 0);
  put_be16(ip, 10, static_cast<uint16_t>(~ones_sum(ip.first(ihl))));
}

// Takes everything from `start` to the end of the span as the transport, so a caller cuts trailing
// bytes off beforehand. A packet too short for the field is left alone.
void fix_transport_checksum(std::span<uint8_t> ip, size_t start, uint8_t protocol) {
  const size_t field = start + (protocol == kTcp ? 16 : 6);
  if (field + 2 > ip.size()) return;
  put_be16(ip, field, 0);
  const auto length = static_cast<uint32_t>(ip.size() - start);
  uint16_t value =
      static_cast<uint16_t>(~ones_sum(ip.subspan(start), pseudo_sum(ip, protocol, length)));
  if (value == 0 && protocol == kUdp) value = 0xFFFF;
  put_be16(ip, field, value);
}

// Checks the virtio-net header against the packet's size and version first, then, for a segment to
// cut, the packet's own headers, and cuts last. `read` relaxes the tests on hdr_len, which may
// count payload too when the packet comes from the interface.
Verdict kernel_view(const Header& h, std::span<const uint8_t> p, bool udp_segments, bool read) {
  const auto len = static_cast<uint32_t>(p.size());
  if ((h.flags & ~kNeedsCsum) != 0) return refuse("a flag other than NEEDS_CSUM");
  const bool needs_csum = (h.flags & kNeedsCsum) != 0;
  if (!needs_csum && h.gso_type == kGsoNone) {
    // Nothing left to the kernel: the packet goes as it is, and whether it is
    // one is the sender's business, as without offloads.
    if (h.hdr_len > len) return refuse("hdr_len past the packet");
    return {nullptr, {Bytes(p.begin(), p.end())}};
  }
  // tun_get_user: an IFF_TUN interface takes the protocol from the version.
  if (len == 0) return refuse("empty write");
  const uint8_t version = p[0] >> 4;
  if (version != 4 && version != 6) return refuse("not an IP packet");

  // virtio_net_hdr_to_skb.
  uint8_t protocol = 0;
  uint32_t thlen = 0;
  uint32_t network_min = 20;
  if (h.gso_type != kGsoNone) {
    switch (h.gso_type & ~kGsoEcn) {
      case kGsoTcpV4:
        if (version != 4) return refuse("TCPV4 segment of an IPv6 packet");
        protocol = kTcp;
        thlen = 20;
        break;
      case kGsoTcpV6:
        if (version != 6) return refuse("TCPV6 segment of an IPv4 packet");
        protocol = kTcp;
        thlen = 20;
        network_min = 40;
        break;
      case kGsoUdpL4:
        if ((h.gso_type & kGsoEcn) != 0) return refuse("ECN flag on a UDP segment");
        if (!udp_segments) return refuse("UDP segment to an interface without USO");
        protocol = kUdp;
        thlen = 8;
        break;
      default:
        return refuse("unknown GSO type");
    }
    if (h.gso_size == 0) return refuse("GSO size 0");
    if (h.gso_size == 0xFFFF) return refuse("GSO size GSO_BY_FRAGS");
    if (!needs_csum) return refuse("segment without a checksum left to the kernel");
  }
  uint32_t hdr_len = h.hdr_len;
  const uint32_t start = h.csum_start;
  const uint32_t field = h.csum_offset;
  if (needs_csum) {
    // tun_get_user raises hdr_len to cover the checksum field.
    hdr_len = std::max(hdr_len, start + field + 2);
    // For a TCP or UDP segment this also makes room for a minimal transport header, so the reads
    // of its fields below stay inside the packet.
    if (start + std::max(thlen, field + 2) > len) return refuse("checksum field past the packet");
    if (start < network_min) return refuse("checksum start inside the IP header");
  }
  if (!read && hdr_len > len) return refuse("hdr_len past the packet");

  if (h.gso_type == kGsoNone) {
    Bytes out(p.begin(), p.end());
    // Passing true stores a result of 0 as 0xFFFF whatever the protocol, which this path does not
    // look at.
    if (needs_csum) finish(out, start, field, be16(out, start + field), true);
    return {nullptr, {std::move(out)}};
  }

  // A segment the kernel cuts (stricter than the kernel: see the header).
  uint16_t id = 0;
  if (version == 4) {
    if (len < 20) return refuse("short IPv4 header");
    const uint32_t ihl = (p[0] & 0x0Fu) * 4;
    if (ihl < 20 || ihl > len) return refuse("bad IPv4 header length");
    if (start != ihl) return refuse("checksum start is not the transport header");
    // Exact, so trailing bytes are refused too. It also keeps the transport length within 16 bits,
    // which the checksum step in the loop relies on.
    if (be16(p, 2) != len) return refuse("IPv4 length is not the write's");
    if (!ipv4_header_right(p, ihl)) return refuse("IPv4 header checksum wrong");
    if ((be16(p, 6) & (kMoreFragments | kFragmentOffset)) != 0) {
      return refuse("segment is a fragment");
    }
    if (p[9] != protocol) return refuse("IPv4 protocol is not the segment's");
    id = be16(p, 4);
  } else {
    if (len < 40) return refuse("short IPv6 header");
    if (start != 40) return refuse("checksum start is not the transport header");
    if (40u + be16(p, 4) != len) return refuse("IPv6 length is not the write's");
    if (p[6] != protocol) return refuse("IPv6 next header is not the segment's");
  }
  if (field != (protocol == kTcp ? 16u : 6u)) return refuse("checksum offset is not the field");
  uint32_t header = start + 8;
  if (protocol == kTcp) {
    const uint32_t doff = (p[start + 12] >> 4) * 4u;
    if (doff < 20 || start + doff > len) return refuse("bad TCP header length");
    header = start + doff;
  } else if (be16(p, start + 4) != len - start) {
    return refuse("UDP length is not the segment's");
  }
  if (!read && h.hdr_len != header) return refuse("hdr_len is not the length of the headers");
  const uint32_t l4 = len - start;
  const uint16_t partial = be16(p, start + field);
  // 0 and 0xFFFF are the same number in ones' complement, so the remainder makes them equal.
  if (partial % 0xFFFF != pseudo_sum(p, protocol, l4) % 0xFFFF) {
    return refuse("checksum field is not the pseudo-header sum");
  }
  const uint32_t payload = len - header;
  const uint32_t size = h.gso_size;
  if (protocol == kUdp && payload > size * kMaxUdpSegments) return refuse("too many UDP segments");

  Verdict v;
  // Covers an empty payload too. Past this point there are at least two segments.
  if (payload <= size) {  // "Too small packets are not really GSO ones"
    v.packets.emplace_back(p.begin(), p.end());
    finish(v.packets.back(), start, field, partial, protocol == kUdp);
    return v;
  }
  // Rounded up: 3000 bytes at 1448 make (3000 + 1447) / 1448 = 3 segments of 1448, 1448 and 104.
  const uint32_t count = (payload + size - 1) / size;
  const uint32_t seq =
      protocol == kTcp ? uint32_t{be16(p, start + 4)} << 16 | be16(p, start + 6) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t from = i * size;
    const uint32_t chunk = std::min(size, payload - from);
    Bytes s(p.begin(), p.begin() + header);
    s.insert(s.end(), p.begin() + header + from, p.begin() + header + from + chunk);
    const auto seg_len = static_cast<uint32_t>(s.size());
    if (version == 4) {
      put_be16(s, 2, static_cast<uint16_t>(seg_len));
      // Each segment is a packet of its own and gets the next identification, wrapping at 16 bits.
      // This and the length come before the header checksum that covers them.
      put_be16(s, 4, static_cast<uint16_t>(id + i));
      fix_ipv4_checksum(s);
    } else {
      put_be16(s, 4, static_cast<uint16_t>(seg_len - 40));
    }
    if (protocol == kTcp) {
      const uint32_t n = seq + from;
      put_be16(s, start + 4, static_cast<uint16_t>(n >> 16));
      put_be16(s, start + 6, static_cast<uint16_t>(n));
      // FIN and PSH belong to the end of the data, so the last segment alone keeps them; CWR is a
      // one-time signal and stays on the first.
      if (i + 1 < count) s[start + 13] &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) s[start + 13] &= static_cast<uint8_t>(~kCwr);
    } else {
      put_be16(s, start + 4, static_cast<uint16_t>(seg_len - start));
    }
    // The field's sum moved from the whole's length to the segment's.
    const uint16_t moved = ones_sum({}, uint32_t{partial} + (~l4 & 0xFFFF) + (seg_len - start));
    finish(s, start, field, moved, protocol == kUdp);
    v.packets.push_back(std::move(s));
  }
  return v;
}

// Finds the order a packet is bound to: Flow when the ports are known, Partial for a fragment that
// may belong to several flows, and an empty class for the rest, such as other protocols, bad
// lengths or wrong checksums. Bytes after the IP length are ignored.
FlowClass classify(std::span<const uint8_t> p) {
  FlowClass c;
  if (p.empty()) return c;
  const uint8_t version = p[0] >> 4;
  c.version = version;
  const auto whole = [&](uint32_t start, uint32_t end, uint8_t protocol) {
    if ((protocol != kTcp && protocol != kUdp) || !transport_right(p, start, end, protocol)) {
      return FlowClass{};
    }
    c.kind = FlowClass::Kind::Flow;
    c.protocol = protocol;
    std::copy_n(p.begin() + start, 4, c.ports.begin());
    return c;
  };
  // A fragment: of one flow when it shows the ports, else of any of them.
  const auto fragment = [&](uint32_t start, uint32_t end, uint8_t protocol, bool first) {
    const bool known = protocol == kTcp || protocol == kUdp;
    c.protocol = known ? protocol : 0;
    c.kind = FlowClass::Kind::Partial;
    if (first && known && end >= start + 4) {
      c.kind = FlowClass::Kind::Flow;
      std::copy_n(p.begin() + start, 4, c.ports.begin());
    }
    return c;
  };
  if (version == 4) {
    if (p.size() < 20) return {};
    const uint32_t ihl = (p[0] & 0x0Fu) * 4;
    const uint32_t total = be16(p, 2);
    if (ihl < 20 || total < ihl || total > p.size() || !ipv4_header_right(p, ihl)) return {};
    std::copy_n(p.begin() + 12, 8, c.addresses.begin());
    const uint16_t frag = be16(p, 6);
    const uint8_t protocol = p[9];
    if (protocol != kTcp && protocol != kUdp) return {};
    if ((frag & kFragmentOffset) != 0) return fragment(ihl, total, protocol, false);
    if ((frag & kMoreFragments) != 0) return fragment(ihl, total, protocol, true);
    return whole(ihl, total, protocol);
  }
  if (version != 6 || p.size() < 40) return {};
  const uint32_t end = 40u + be16(p, 4);
  if (end > p.size()) return {};
  std::copy_n(p.begin() + 8, 32, c.addresses.begin());
  uint8_t next = p[6];
  uint32_t at = 40;
  bool first_fragment = false;
  for (int hops = 0; hops < 8; ++hops) {
    if (next == kTcp || next == kUdp) {
      if (first_fragment) return fragment(at, end, next, true);
      return whole(at, end, next);
    }
    if (next == 0 || next == 43 || next == 60 || next == 51) {  // hop-by-hop, routing, options, AH
      if (at + 2 > end) return {};
      // AH counts 4-byte words less two, the others 8-byte units less one: a length byte of 4 is
      // 24 bytes for AH, 40 for the others.
      const uint32_t length = next == 51 ? (p[at + 1] + 2u) * 4 : (p[at + 1] + 1u) * 8;
      next = p[at];
      at += length;
      if (at > end) return {};
      continue;
    }
    if (next == 44) {  // fragment header
      if (at + 8 > end) return {};
      const uint16_t offset = be16(p, at + 2);
      next = p[at];
      at += 8;
      // A later fragment has no ports to show. Its header may name an extension header as what
      // follows, in which case the protocol is left 0 (unknown).
      if ((offset & 0xFFF8) != 0) return fragment(at, end, next, false);
      // A fragment header with offset 0 and no more to come holds the whole packet, so the checks
      // for a whole one apply.
      first_fragment = (offset & 1) != 0;
      continue;
    }
    return {};  // ESP, ICMPv6, no next header, or unknown
  }
  return {};
}

// Two Flow packets must agree in protocol and ports. Once a Partial is involved the ports do not
// count, and a protocol of 0 matches any, so a doubtful pair counts as related.
bool related(const FlowClass& a, const FlowClass& b) {
  using Kind = FlowClass::Kind;
  if (a.kind == Kind::None || b.kind == Kind::None) return false;
  if (a.version != b.version || a.addresses != b.addresses) return false;
  if (a.kind == Kind::Flow && b.kind == Kind::Flow) {
    return a.protocol == b.protocol && a.ports == b.ports;
  }
  return a.protocol == 0 || b.protocol == 0 || a.protocol == b.protocol;
}

bool same_packet(std::span<const uint8_t> in, std::span<const uint8_t> out) {
  if (in.size() != out.size()) return false;
  if (std::equal(in.begin(), in.end(), out.begin())) return true;
  // Bytes that may differ, and what must hold of them instead.
  std::array<size_t, 6> skip{};
  size_t skips = 0;
  const bool v4 = in.size() >= 20 && (in[0] >> 4) == 4 && (out[0] >> 4) == 4;
  const uint32_t ihl = v4 ? (in[0] & 0x0Fu) * 4 : 0;
  // With DF set and no fragment the identification serves no reassembly, so bytes 4 and 5 may
  // change, and with them the header checksum in 10 and 11. Both headers must still be right, or
  // both wrong.
  if (v4 && ihl >= 20 && ihl <= in.size() && (be16(in, 6) & kDontFragment) != 0 &&
      (be16(in, 6) & (kMoreFragments | kFragmentOffset)) == 0) {
    if (ipv4_header_right(in, ihl) != ipv4_header_right(out, ihl)) return false;
    for (const size_t at : {4, 5, 10, 11}) skip[skips++] = at;
  }
  // A TCP checksum of 0 or 0xFFFF (IPv4 without fragments, or IPv6 without
  // extension headers).
  size_t tcp = 0;
  if (v4 && ihl >= 20 && in[9] == kTcp && (be16(in, 6) & (kMoreFragments | kFragmentOffset)) == 0) {
    tcp = ihl;
  } else if (in.size() >= 40 && (in[0] >> 4) == 6 && in[6] == kTcp) {
    tcp = 40;
  }
  if (tcp != 0 && tcp + 18 <= in.size()) {
    const uint16_t a = be16(in, tcp + 16);
    const uint16_t b = be16(out, tcp + 16);
    // Both values stand for the same sum, so one may replace the other; any other checksum has to
    // match byte for byte.
    if (a % 0xFFFF == 0 && b % 0xFFFF == 0) {
      skip[skips++] = tcp + 16;
      skip[skips++] = tcp + 17;
    }
  }
  for (size_t i = 0; i < in.size(); ++i) {
    const auto skipped = skip.begin() + static_cast<std::ptrdiff_t>(skips);
    if (in[i] != out[i] && std::find(skip.begin(), skipped, i) == skipped) return false;
  }
  return true;
}

namespace {

// One line for a packet: its length, flow and what its TCP or UDP header says.
std::string describe(std::span<const uint8_t> p) {
  const FlowClass c = classify(p);
  const char* kinds[] = {"none", "flow", "partial"};
  std::string line = "len " + std::to_string(p.size()) + " " + kinds[static_cast<int>(c.kind)];
  if (c.kind != FlowClass::Kind::None) {
    line += " v" + std::to_string(c.version) + " proto " + std::to_string(c.protocol) +
            " port " + std::to_string(c.ports[0] << 8 | c.ports[1]) + " dst " +
            std::to_string(c.version == 4 ? c.addresses[7] : c.addresses[31]);
  }
  const size_t start = p.size() >= 20 && (p[0] >> 4) == 4 ? (p[0] & 0x0Fu) * 4u : 40;
  if (c.kind == FlowClass::Kind::Flow && c.protocol == kTcp && p.size() >= start + 14) {
    const uint32_t seq = uint32_t{be16(p, start + 4)} << 16 | be16(p, start + 6);
    line += " seq " + std::to_string(seq) + " flags " + std::to_string(p[start + 13]);
  }
  if (p.size() >= 20 && (p[0] >> 4) == 4) line += " id " + std::to_string(be16(p, 4));
  return line;
}

const char* print_broken(const char* what, const std::vector<Bytes>& in,
                         const std::vector<Bytes>& out) {
  std::fprintf(stderr, "in:\n");
  for (const Bytes& p : in) std::fprintf(stderr, "  %s\n", describe(p).c_str());
  std::fprintf(stderr, "out:\n");
  for (const Bytes& p : out) std::fprintf(stderr, "  %s\n", describe(p).c_str());
  return what;
}

}  // namespace

// Three passes: each output claims one input, no input may be left over, and related inputs must
// keep their order. Returns nullptr when all hold, else the reason, with both lists on stderr.
const char* check_delivery(const std::vector<Bytes>& in, const std::vector<Bytes>& out) {
  const auto broken = [&](const char* what) { return print_broken(what, in, out); };
  std::vector<size_t> at(in.size(), SIZE_MAX);
  for (size_t k = 0; k < out.size(); ++k) {
    size_t match = SIZE_MAX;
    for (size_t i = 0; i < in.size() && match == SIZE_MAX; ++i) {
      // A claimed input is not matched again and the search runs from the front, so equal packets
      // pair up in order: two copies in and out get places 0 and 1, not a false swap. An extra
      // copy out finds no partner.
      if (at[i] == SIZE_MAX && same_packet(in[i], out[k])) match = i;
    }
    if (match == SIZE_MAX) return broken("a packet came out that did not go in");
    at[match] = k;
  }
  for (const size_t k : at) {
    if (k == SIZE_MAX) return broken("a packet went in and did not come out");
  }
  std::vector<FlowClass> classes;
  classes.reserve(in.size());
  for (const Bytes& p : in) classes.push_back(classify(p));
  for (size_t i = 0; i < in.size(); ++i) {
    for (size_t j = i + 1; j < in.size(); ++j) {
      // Inputs 0 and 1 that came out at places 1 and 0 break the rule if related; unrelated ones
      // may pass each other.
      if (at[i] > at[j] && related(classes[i], classes[j])) {
        return broken("packets of one flow came out of order");
      }
    }
  }
  return nullptr;
}

}  // namespace virtio_reference
