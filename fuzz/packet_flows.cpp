/*
 * Turns bytes of fuzz input into TCP and UDP packets over IPv4 and IPv6, drawn from a fixed set of
 * flows whose state lasts from step to step. step picks a flow and a kind of packet; most kinds go
 * through next, which has build write a complete packet and then moves the flow's sequence and
 * identification on. Kinds with their own layout (fragments, extension headers, ICMP) call build
 * more directly and advance the flow themselves. segment works on a copy of a flow, so it leaves
 * the traffic where it was.
 */
#include "fuzz/packet_flows.h"

#include <algorithm>

#include "fuzz/virtio_reference.h"

namespace packet_flows {
namespace {

using virtio_reference::put_be16;

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kHopByHop = 0;
constexpr uint8_t kFragmentHeader = 44;
constexpr uint8_t kDestinationOptions = 60;
constexpr size_t kFlows = 16;
// Payload sizes the flows start with: full-sized, odd, tiny.
constexpr std::array<uint32_t, 8> kMss = {1200, 1448, 512, 1232, 100, 9, 700, 1350};

void put32(Bytes& p, size_t at, uint32_t v) {
  put_be16(p, at, static_cast<uint16_t>(v >> 16));
  put_be16(p, at + 2, static_cast<uint16_t>(v));
}

// Steps that only change a flow, and kinds of packet (the step's second byte,
// modulo kKinds).
enum Kind : uint8_t {
  // Four values with one action make a plain full-sized packet come up more often: with 24 kinds,
  // 44 of the 256 byte values lead to it, against 10 or 11 for another kind.
  kFull0, kFull1, kFull2, kFull3,
  kBurst,          // [1] n: 1 to 64 full-sized packets
  kSized,          // [2] payload (up to 2047) [1] TCP flags
  kPush,           // a full-sized packet with PSH
  kGap,            // [1] n: skip n + 1 bytes (TCP) or datagrams, then a full-sized packet
  kIdJump,         // [1] n: identification + n + 1, then a full-sized packet
  kToggleDf,
  kSetMss,         // [2] mss (1 to 1472)
  kToggleTimestamps,
  kNewTimestamp,   // a full-sized packet with the next timestamp
  kFragments,      // [1] how: bits 0-1 first, second, both, both reversed; bits 2-7 where
  kExtension,      // [1] which: IPv6 hop-by-hop or destination options; IPv4 options
  kBare,           // no payload (a pure ACK, an empty datagram)
  kOtherProtocol,  // [1] n: an ICMP echo with n bytes
  kDamaged,        // [1] flags (bit 0: checksums made right again), one patch
  kRaw,            // [1] n [n] bytes
  kRetransmit,     // the flow's last whole packet again
  kHeaderChange,   // [1] x: TOS ^= x (ttl - 1 when x is 0), then a full-sized packet
  kBadChecksum,    // a full-sized packet whose last byte is off
  kTrailing,       // [1] n: a full-sized packet with n % 16 + 1 bytes after its IP length
  kEnd,            // UDP: checksum 0 over IPv4; TCP: FIN
  // Also the modulus of the kind byte, so adding or moving an entry changes what stored inputs
  // mean.
  kKinds,
};

}  // namespace

void refresh_checksums(Bytes& p) {
  using virtio_reference::be16;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    const uint32_t ihl = (p[0] & 0x0Fu) * 4;
    if (ihl < 20 || ihl > p.size()) return;
    virtio_reference::fix_ipv4_checksum(p);
    const uint32_t total = be16(p, 2);
    // 0x3FFF covers the more-fragments bit and the offset but not DF. A fragment's transport
    // checksum spans bytes this packet does not hold, so it stays as it is.
    if ((be16(p, 6) & 0x3FFF) != 0 || total < ihl || total > p.size()) return;
    if (p[9] == kTcp || p[9] == kUdp) {
      virtio_reference::fix_transport_checksum(std::span(p).first(total), ihl, p[9]);
      virtio_reference::fix_ipv4_checksum(p);
    }
  } else if (p.size() >= 40 && (p[0] >> 4) == 6 && (p[6] == kTcp || p[6] == kUdp)) {
    const uint32_t total = 40u + be16(p, 4);
    if (total <= p.size()) {
      virtio_reference::fix_transport_checksum(std::span(p).first(total), 40, p[6]);
    }
  }
}

// The bits of a flow's index choose its shape: flow 6 (binary 0110) is IPv4, UDP, source port
// 40001, first destination, with 700-byte payloads, sequence 7000 and identification 600.
Traffic::Traffic(const Addresses& addresses, uint8_t destinations)
    : addresses_(addresses), destinations_(destinations), flows_(kFlows) {
  for (size_t i = 0; i < kFlows; ++i) {
    Flow& f = flows_[i];
    f.v6 = (i & 1) != 0;
    f.udp = (i & 2) != 0;
    f.port = static_cast<uint16_t>(40000 + ((i >> 2) & 1));
    f.destination = static_cast<uint8_t>((i >> 3) & 1);
    f.mss = kMss[i % kMss.size()];
    f.seq = 1000 * static_cast<uint32_t>(i + 1);
    f.id = static_cast<uint16_t>(100 * i);
  }
}

// Starts from zeroed headers, appends the payload, then fills in the lengths, which need the final
// size, and last the checksums, which cover the lengths. Leaves the flow unchanged. `extension`
// counts for IPv6 only, `options` (in 4-byte words) for IPv4 only.
Bytes Traffic::build(const Flow& f, uint32_t seq, uint32_t payload, uint8_t tcp_flags,
                     uint16_t id, const Bytes& extension, uint8_t options) const {
  const size_t ip = f.v6 ? 40 + extension.size() : 20 + 4u * options;
  const size_t l4 = f.udp ? 8 : (f.timestamps ? 32 : 20);
  Bytes p(ip + l4, 0);
  const uint8_t protocol = f.udp ? kUdp : kTcp;
  const bool other_destination = f.destination % destinations_ != 0;
  if (f.v6) {
    p[0] = static_cast<uint8_t>(0x60 | f.tos >> 4);
    p[1] = static_cast<uint8_t>(f.tos << 4);
    p[3] = static_cast<uint8_t>(f.port);
    p[7] = f.ttl;
    std::copy(addresses_.v6_source.begin(), addresses_.v6_source.end(), p.begin() + 8);
    std::copy(addresses_.v6_destination.begin(), addresses_.v6_destination.end(), p.begin() + 24);
    if (other_destination) p[39] ^= 0x80;
    if (extension.empty()) {
      p[6] = protocol;
    } else {
      p[6] = extension[0];  // its type, which the header's own first byte replaces
      std::copy(extension.begin() + 1, extension.end(), p.begin() + 41);
      p[40] = protocol;
    }
  } else {
    p[0] = static_cast<uint8_t>(0x45 + options);
    p[1] = f.tos;
    put_be16(p, 4, id);
    put_be16(p, 6, f.dont_fragment ? 0x4000 : 0);
    p[8] = f.ttl;
    p[9] = protocol;
    std::copy(addresses_.v4_source.begin(), addresses_.v4_source.end(), p.begin() + 12);
    std::copy(addresses_.v4_destination.begin(), addresses_.v4_destination.end(), p.begin() + 16);
    if (other_destination) p[19] ^= 0x80;
    std::fill(p.begin() + 20, p.begin() + static_cast<std::ptrdiff_t>(ip), 1);  // NOP options
  }
  put_be16(p, ip, f.port);
  put_be16(p, ip + 2, f.udp ? 4433 : 5201);
  // A number from 0 to 7 for the flow, its destination left out. A payload byte follows from this
  // and its place in the stream, so repeated data is identical: flow 0 at sequence 1000 starts
  // with 1000 * 7 + 0 + 3 = 7003, stored as 91.
  const uint32_t index = f.port - 40000u + (f.v6 ? 2 : 0) + (f.udp ? 4 : 0);
  for (uint32_t k = 0; k < payload; ++k) {
    const uint32_t at = f.udp ? seq * 31 + k : seq + k;
    p.push_back(static_cast<uint8_t>(at * 7 + index * 13 + (at >> 8)));
  }
  if (f.udp) {
    put_be16(p, ip + 4, static_cast<uint16_t>(p.size() - ip));
  } else {
    put32(p, ip + 4, seq);
    put32(p, ip + 8, 0x01020304);
    p[ip + 12] = static_cast<uint8_t>((l4 / 4) << 4);
    p[ip + 13] = tcp_flags;
    put_be16(p, ip + 14, 512);
    if (f.timestamps) {
      const std::array<uint8_t, 4> head = {1, 1, 8, 10};
      std::copy(head.begin(), head.end(), p.begin() + static_cast<std::ptrdiff_t>(ip + 20));
      put32(p, ip + 24, f.tsval);
      put32(p, ip + 28, 0x11223344);
    }
  }
  if (f.v6) {
    put_be16(p, 4, static_cast<uint16_t>(p.size() - 40));
  } else {
    put_be16(p, 2, static_cast<uint16_t>(p.size()));
    virtio_reference::fix_ipv4_checksum(p);
  }
  virtio_reference::fix_transport_checksum(p, ip, protocol);
  return p;
}

Bytes Traffic::next(Flow& f, uint32_t payload, uint8_t tcp_flags) {
  Bytes p = build(f, f.seq, payload, tcp_flags, f.id);
  f.seq += f.udp ? 1 : payload;
  ++f.id;
  // Saved before the caller can damage or extend its copy, so a retransmission repeats the intact
  // packet. Fragments and packets with extensions are not kept here.
  f.last = p;
  return p;
}

void Traffic::fragments(Flow& f, uint8_t how, uint32_t payload, std::vector<Bytes>& out) {
  Flow whole_flow = f;
  whole_flow.dont_fragment = false;
  // Checksummed before the cut: the transport checksum is that of the reassembled packet.
  const Bytes whole = build(whole_flow, f.seq, payload, kAck, f.id);
  f.seq += f.udp ? 1 : payload;
  const size_t ip = f.v6 ? 40 : 20;
  const size_t l4 = whole.size() - ip;
  if (l4 < 9) {  // nothing to cut
    out.push_back(whole);
    ++f.id;
    return;
  }
  // Offsets count in units of 8 bytes, and both pieces must hold something; the check above keeps
  // the divisor from being 0. With 1220 transport bytes there are 1219 / 8 = 152 places to cut;
  // `how` = 0x14 picks 5, so the cut is at 8 * 6 = 48.
  const size_t cut = 8 * (1 + (how >> 2) % ((l4 - 1) / 8));
  const auto piece = [&](size_t from, size_t to) {
    Bytes p(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(ip));
    if (f.v6) {
      p[6] = kFragmentHeader;
      const Bytes header = {f.udp ? kUdp : kTcp, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(f.id)};
      p.insert(p.end(), header.begin(), header.end());
      // The IPv6 offset sits in the upper 13 bits, so a multiple of 8 goes in unshifted, with bit
      // 0 for more fragments; IPv4 wants it divided by 8. A last piece from 48 gets 0x0030 here, 6
      // there.
      put_be16(p, 42, static_cast<uint16_t>(from | (to < l4 ? 1 : 0)));
    } else {
      put_be16(p, 6, static_cast<uint16_t>(from / 8 | (to < l4 ? 0x2000 : 0)));
    }
    p.insert(p.end(), whole.begin() + static_cast<std::ptrdiff_t>(ip + from),
             whole.begin() + static_cast<std::ptrdiff_t>(ip + to));
    if (f.v6) {
      put_be16(p, 4, static_cast<uint16_t>(p.size() - 40));
    } else {
      put_be16(p, 2, static_cast<uint16_t>(p.size()));
      virtio_reference::fix_ipv4_checksum(p);
    }
    return p;
  };
  const Bytes first = piece(0, cut);
  const Bytes second = piece(cut, l4);
  // The flow has moved on whichever pieces are written, so cases 0 and 1 act as a lost fragment.
  switch (how & 3) {
    case 0: out.push_back(first); break;
    case 1: out.push_back(second); break;
    case 2: out.push_back(first); out.push_back(second); break;
    default: out.push_back(second); out.push_back(first); break;
  }
  ++f.id;
}

Bytes Traffic::segment(fuzz::Input& in, virtio_reference::Header& header) {
  Flow f = flows_[in.byte() % (destinations_ > 1 ? 16 : 8)];
  f.dont_fragment = true;
  const size_t ip = f.v6 ? 40 : 20;
  const size_t l4 = f.udp ? 8 : (f.timestamps ? 32 : 20);
  // At most 65434 bytes; with 40 + 32 of headers that is 65506, inside the 16-bit length fields.
  const uint32_t payload = in.u16() % (65535 - 100);
  Bytes p = build(f, f.seq, payload, static_cast<uint8_t>(kAck | in.byte()), f.id);
  const auto length = static_cast<uint32_t>(p.size() - ip);
  // Replaces the finished checksum from build with the uncomplemented pseudo-header sum, the
  // starting value for whoever completes it.
  put_be16(p, ip + (f.udp ? 6 : 16),
           virtio_reference::pseudo_sum(p, f.udp ? kUdp : kTcp, length));
  header.flags = virtio_reference::kNeedsCsum;
  header.gso_type = f.udp ? virtio_reference::kGsoUdpL4
                          : (f.v6 ? virtio_reference::kGsoTcpV6 : virtio_reference::kGsoTcpV4);
  // The kernel cuts its segments at an MSS or (UDP) at most 64 of them: a
  // few thousand at most.
  header.gso_size = static_cast<uint16_t>(std::max<uint32_t>(in.u16(), payload / 2048));
  header.hdr_len = static_cast<uint16_t>(std::min<size_t>(ip + l4 + in.byte(), p.size()));
  header.csum_start = static_cast<uint16_t>(ip);
  header.csum_offset = f.udp ? 6 : 16;
  return p;
}

// The first byte picks the flow, the second the kind; the cases read what else they need. Changes
// to `f` last, so a toggle that writes nothing shows in later packets.
void Traffic::step(fuzz::Input& in, std::vector<Bytes>& out) {
  const uint8_t which = in.byte();
  Flow& f = flows_[which % (destinations_ > 1 ? 16 : 8)];
  const uint8_t kind = in.byte() % kKinds;
  switch (kind) {
    case kFull0: case kFull1: case kFull2: case kFull3:
      out.push_back(next(f, f.mss));
      break;
    case kBurst:
      // Counts down through 0, so a byte of 0 gives one packet and 63 gives 64.
      for (int n = in.byte() % 64; n >= 0; --n) out.push_back(next(f, f.mss));
      break;
    case kSized: {
      // Read in its own statement because the order in which a call's arguments are evaluated is
      // unspecified, and the two reads could swap.
      const uint32_t payload = in.u16() % 2048;
      out.push_back(next(f, payload, in.byte()));
      break;
    }
    case kPush:
      out.push_back(next(f, f.mss, kAck | kPsh));
      break;
    case kGap:
      f.seq += in.byte() + 1u;
      out.push_back(next(f, f.mss));
      break;
    case kIdJump:
      f.id = static_cast<uint16_t>(f.id + in.byte() + 1);
      out.push_back(next(f, f.mss));
      break;
    case kToggleDf:
      f.dont_fragment = !f.dont_fragment;
      break;
    case kSetMss:
      f.mss = in.u16() % 1472 + 1;
      break;
    case kToggleTimestamps:
      f.timestamps = !f.timestamps;
      break;
    case kNewTimestamp:
      ++f.tsval;
      out.push_back(next(f, f.mss));
      break;
    case kFragments:
      fragments(f, in.byte(), f.mss, out);
      break;
    case kExtension: {
      const uint8_t pick = in.byte();
      const uint8_t type = (pick & 1) != 0 ? kDestinationOptions : kHopByHop;
      // Length 0 means 8 bytes in all: two of header and a PadN option filling the other six. IPv4
      // gets 4 to 16 bytes of NOP options instead.
      const Bytes extension = {type, 0, 1, 4, 0, 0, 0, 0};  // PadN
      Bytes p = f.v6 ? build(f, f.seq, f.mss, kAck, f.id, extension)
                     : build(f, f.seq, f.mss, kAck, f.id, {}, static_cast<uint8_t>(1 + pick % 4));
      f.seq += f.udp ? 1 : f.mss;
      ++f.id;
      out.push_back(std::move(p));
      break;
    }
    case kBare:
      out.push_back(next(f, 0));
      break;
    case kOtherProtocol: {
      Flow icmp = f;
      icmp.udp = true;  // an 8-byte header, rewritten below
      // The sequence does not advance, as the echo is no part of the flow's stream. What build
      // wrote as UDP length and checksum stays as the echo's identifier and sequence number.
      Bytes p = build(icmp, f.seq, in.byte(), 0, f.id);
      const size_t ip = f.v6 ? 40 : 20;
      if (f.v6) {
        p[6] = 58;
      } else {
        p[9] = 1;
        virtio_reference::fix_ipv4_checksum(p);
      }
      p[ip] = f.v6 ? 128 : 8;
      p[ip + 1] = 0;
      put_be16(p, ip + 2, 0);
      const uint32_t pseudo =
          f.v6 ? virtio_reference::pseudo_sum(p, 58, static_cast<uint32_t>(p.size() - ip)) : 0;
      const uint16_t sum = virtio_reference::ones_sum(std::span(p).subspan(ip), pseudo);
      put_be16(p, ip + 2, static_cast<uint16_t>(~sum));
      ++f.id;
      out.push_back(std::move(p));
      break;
    }
    case kDamaged: {
      Bytes p = next(f, f.mss);
      const uint8_t flags = in.byte();
      fuzz::apply_patches(in, p, 1);
      if ((flags & 1) != 0) refresh_checksums(p);
      out.push_back(std::move(p));
      break;
    }
    case kRaw: {
      const auto raw = in.bytes(in.byte());
      out.emplace_back(raw.begin(), raw.end());
      break;
    }
    case kRetransmit:
      if (!f.last.empty()) out.push_back(f.last);
      break;
    case kHeaderChange: {
      const uint8_t x = in.byte();
      if (x == 0) {
        --f.ttl;
      } else {
        f.tos ^= x;
      }
      out.push_back(next(f, f.mss));
      break;
    }
    case kBadChecksum: {
      Bytes p = next(f, std::max<uint32_t>(f.mss, 1));
      // One flipped bit moves the sum by 1 or 256, so the checksum cannot come out right by
      // chance.
      p.back() ^= 1;
      out.push_back(std::move(p));
      break;
    }
    case kTrailing: {
      Bytes p = next(f, f.mss);
      p.insert(p.end(), in.byte() % 16 + 1u, 0xEE);
      out.push_back(std::move(p));
      break;
    }
    case kEnd:
      if (f.udp) {
        Bytes p = next(f, f.mss);
        // The checksum field: 20 bytes of IPv4 header, as next writes no options, plus 6.
        if (!f.v6) put_be16(p, 26, 0);
        out.push_back(std::move(p));
      } else {
        out.push_back(next(f, f.mss, kAck | kFin));
      }
      break;
    default:
      break;
  }
}

}  // namespace packet_flows
