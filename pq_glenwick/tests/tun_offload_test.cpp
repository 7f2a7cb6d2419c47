// Segmentation, checksums and coalescing for a TUN with offloads, over
// hand-made IPv4 and IPv6 TCP and UDP packets; checksums are checked with a
// plain word-by-word sum written here.

#include "pq_glenwick/src/datapath/tun_offload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"

namespace glenwick::device::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 1071 the slow way: big-endian words, a trailing byte padded.
uint16_t reference_sum(const Bytes& data, uint32_t sum = 0) {
  for (size_t i = 0; i < data.size(); i += 2) {
    sum += (uint32_t{data[i]} << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t get16(const Bytes& p, size_t at) { return static_cast<uint16_t>((p[at] << 8) | p[at + 1]); }
uint32_t get32(const Bytes& p, size_t at) {
  return (uint32_t{get16(p, at)} << 16) | get16(p, at + 2);
}
void put16(Bytes& p, size_t at, uint32_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

Bytes payload_of(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// A TCP (protocol 6) or UDP (17) packet over IPv4 or IPv6 carrying
// `payload`, lengths filled in, checksums left 0 unless `checksums`.
Bytes make_packet(bool v6, uint8_t protocol, const Bytes& payload, uint32_t seq = 1000,
                  uint8_t tcp_flags = 0x10, uint16_t source_port = 40000, bool checksums = true) {
  const size_t ip = v6 ? 40 : 20;
  const size_t l4 = protocol == 6 ? 20 : 8;
  Bytes p(ip + l4, 0);
  if (v6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<uint32_t>(l4 + payload.size()));
    p[6] = protocol;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<uint32_t>(ip + l4 + payload.size()));
    put16(p, 4, 0x1234);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = protocol;
    const uint8_t src[] = {100, 64, 0, 1}, dst[] = {100, 64, 0, 2};
    std::copy(std::begin(src), std::end(src), p.begin() + 12);
    std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  }
  put16(p, ip, source_port);
  put16(p, ip + 2, 5201);
  if (protocol == 6) {
    put16(p, ip + 4, seq >> 16);
    put16(p, ip + 6, seq & 0xFFFF);
    put16(p, ip + 8, 0x0102);
    put16(p, ip + 10, 0x0304);
    p[ip + 12] = 0x50;
    p[ip + 13] = tcp_flags;
    put16(p, ip + 14, 512);
  } else {
    put16(p, ip + 4, static_cast<uint32_t>(l4 + payload.size()));
  }
  p.insert(p.end(), payload.begin(), payload.end());
  if (checksums) {
    if (!v6) put16(p, 10, static_cast<uint16_t>(~reference_sum(Bytes(p.begin(), p.begin() + 20))));
    // Pseudo header.
    Bytes pseudo;
    if (v6) {
      pseudo.assign(p.begin() + 8, p.begin() + 40);
    } else {
      pseudo.assign(p.begin() + 12, p.begin() + 20);
    }
    const auto len = static_cast<uint32_t>(p.size() - ip);
    const Bytes tail = {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0,
                        protocol};
    pseudo.insert(pseudo.end(), tail.begin(), tail.end());
    const uint16_t partial = reference_sum(pseudo);
    const size_t field = ip + (protocol == 6 ? 16 : 6);
    put16(p, field, static_cast<uint16_t>(~reference_sum(Bytes(p.begin() + ip, p.end()), partial)));
  }
  return p;
}

bool ipv4_header_ok(const Bytes& p) {
  return (p[0] >> 4) != 4 || reference_sum(Bytes(p.begin(), p.begin() + 20)) == 0xFFFF;
}

// An IPv4 packet with its identification and DF flag set (the header checksum
// made right again).
Bytes with_id(Bytes p, uint16_t id, bool dont_fragment) {
  put16(p, 4, id);
  p[6] = dont_fragment ? 0x40 : 0;
  put16(p, 10, 0);
  put16(p, 10, static_cast<uint16_t>(~reference_sum(Bytes(p.begin(), p.begin() + 20))));
  return p;
}

// A packet whose IPv4 header checksum is off by one: the kernel drops it.
Bytes bad_header_checksum(Bytes p) {
  p[11] ^= 1;
  return p;
}

TEST(TunOffload, ChecksumMatchesTheWordByWordSumAtEveryLengthAndAlignment) {
  const Bytes data = payload_of(1500, 3);
  for (size_t from : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15},
                     size_t{16}, size_t{17}, size_t{63}, size_t{64}, size_t{255},
                     size_t{1400}, size_t{1401}}) {
      const Bytes part(data.begin() + from, data.begin() + from + n);
      EXPECT_EQ(checksum_fold(checksum_add(part, 0x1F00)), reference_sum(part, 0x1F00))
          << from << " " << n;
    }
  }
}

TEST(TunOffload, VirtioNetHeaderRoundTripsInLittleEndian) {
  const VirtioNetHeader h{kFlagNeedsCsum, kGsoTcpV4, 52, 1388, 20, 16};
  std::array<uint8_t, kVirtioNetHeaderSize> bytes{};
  write_virtio_net_header(h, bytes);
  EXPECT_EQ(bytes[4], 1388 & 0xFF);
  EXPECT_EQ(bytes[5], 1388 >> 8);
  EXPECT_EQ(parse_virtio_net_header(bytes).value(), h);
  EXPECT_FALSE(parse_virtio_net_header(std::span<const uint8_t>(bytes).first(9)).has_value());
}

// A segment as the kernel hands it over: the transport checksum field holds
// the pseudo-header sum for the whole segment.
Bytes as_partial(Bytes p, bool v6, uint8_t protocol) {
  const size_t ip = v6 ? 40 : 20;
  const size_t field = ip + (protocol == 6 ? 16 : 6);
  put16(p, field, 0);
  Bytes pseudo(v6 ? p.begin() + 8 : p.begin() + 12, v6 ? p.begin() + 40 : p.begin() + 20);
  const auto len = static_cast<uint32_t>(p.size() - ip);
  const Bytes tail = {0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0,
                      protocol};
  pseudo.insert(pseudo.end(), tail.begin(), tail.end());
  put16(p, field, reference_sum(pseudo));
  return p;
}

TEST(TunOffload, SplitsSegmentsIntoPacketsWithTheirOwnHeadersAndChecksums) {
  struct Case {
    const char* what;
    bool v6;
    uint8_t protocol;
    uint8_t gso_type;
    size_t payload;
    uint16_t gso_size;
    uint8_t flags;  // TCP flags of the segment
    size_t expected;
  };
  const Case cases[] = {
      {"TCPv4, 3 full", false, 6, kGsoTcpV4, 3000, 1000, 0x18, 3},
      {"TCPv4, last short, FIN+PSH", false, 6, static_cast<uint8_t>(kGsoTcpV4 | kGsoEcn), 2501, 1000, 0x19, 3},
      {"TCPv6, CWR on first", true, 6, kGsoTcpV6, 4200, 1400, 0x90, 3},
      {"TCPv6 smaller than one segment", true, 6, kGsoTcpV6, 500, 1400, 0x18, 1},
      {"UDPv4", false, 17, kGsoUdpL4, 2100, 700, 0, 3},
      {"UDPv6, odd last", true, 17, kGsoUdpL4, 1401, 700, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes payload = payload_of(c.payload, 9);
    const Bytes segment =
        as_partial(make_packet(c.v6, c.protocol, payload, 0xFFFFFF00u, c.flags), c.v6, c.protocol);
    const uint16_t ip = c.v6 ? 40 : 20;
    const uint16_t l4 = c.protocol == 6 ? 20 : 8;
    const VirtioNetHeader h{kFlagNeedsCsum, c.gso_type, static_cast<uint16_t>(ip + l4), c.gso_size,
                            ip, static_cast<uint16_t>(c.protocol == 6 ? 16 : 6)};
    PacketList out;
    ASSERT_TRUE(split_offloaded(h, segment, out).has_value());
    ASSERT_EQ(out.packets.size(), c.expected);
    Bytes joined;
    for (size_t i = 0; i < out.packets.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes p(out.packet(i).begin(), out.packet(i).end());
      EXPECT_TRUE(transport_checksum_ok(p));
      EXPECT_TRUE(ipv4_header_ok(p));
      const size_t chunk = std::min<size_t>(c.gso_size, c.payload - i * c.gso_size);
      EXPECT_EQ(p.size(), ip + l4 + chunk);
      if (c.v6) {
        EXPECT_EQ(get16(p, 4), l4 + chunk);
      } else {
        EXPECT_EQ(get16(p, 2), p.size());
        EXPECT_EQ(get16(p, 4), 0x1234 + i);
      }
      if (c.protocol == 6) {
        EXPECT_EQ(get32(p, ip + 4), static_cast<uint32_t>(0xFFFFFF00u + i * c.gso_size));
        const bool last = i + 1 == out.packets.size();
        uint8_t want = c.flags;
        if (!last) want &= static_cast<uint8_t>(~0x09);
        if (i > 0) want &= static_cast<uint8_t>(~0x80);
        EXPECT_EQ(p[ip + 13], want);
      } else {
        EXPECT_EQ(get16(p, ip + 4), l4 + chunk);
      }
      joined.insert(joined.end(), p.begin() + ip + l4, p.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(TunOffload, FinishesAChecksumLeftPartialAndRefusesWhatDoesNotFit) {
  const Bytes whole = make_packet(false, 17, payload_of(333, 1));
  const Bytes partial = as_partial(whole, false, 17);
  PacketList out;
  ASSERT_TRUE(split_offloaded({kFlagNeedsCsum, kGsoNone, 0, 0, 20, 6}, partial, out));
  EXPECT_EQ(Bytes(out.packet(0).begin(), out.packet(0).end()), whole);
  // A plain packet without NEEDS_CSUM is passed on as it is.
  ASSERT_TRUE(split_offloaded({}, whole, out));
  EXPECT_EQ(out.packets.size(), 2u);

  struct Bad {
    const char* what;
    VirtioNetHeader header;
    Bytes packet;
  };
  const Bytes tcp4 = make_packet(false, 6, payload_of(3000, 2));
  Bytes short_doff = tcp4;
  short_doff[20 + 12] = 0x40;
  const Bad bad[] = {
      {"checksum field past the end", {kFlagNeedsCsum, kGsoNone, 0, 0, 20, 400}, partial},
      {"TCPv4 GSO on IPv6", {kFlagNeedsCsum, kGsoTcpV4, 60, 1000, 40, 16},
       make_packet(true, 6, payload_of(3000, 2))},
      {"UDP GSO on a TCP packet", {kFlagNeedsCsum, kGsoUdpL4, 28, 1000, 20, 6}, tcp4},
      {"gso_size 0", {kFlagNeedsCsum, kGsoTcpV4, 40, 0, 20, 16}, tcp4},
      {"TCP header shorter than 20", {kFlagNeedsCsum, kGsoTcpV4, 40, 1000, 20, 16}, short_doff},
      {"csum_start not the transport", {kFlagNeedsCsum, kGsoTcpV4, 40, 1000, 24, 16}, tcp4},
      {"old UFO", {kFlagNeedsCsum, 3, 28, 1000, 20, 6}, tcp4},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    PacketList none;
    EXPECT_FALSE(split_offloaded(b.header, b.packet, none).has_value());
    EXPECT_TRUE(none.packets.empty());
  }
}

// A write as the interface takes it: the header and the parts end to end.
struct Written {
  VirtioNetHeader header;
  Bytes packet;
};

std::vector<Written> coalesce(TunCoalescer& c, const std::vector<Bytes>& packets) {
  for (const Bytes& p : packets) (void)c.add(p);
  std::vector<Written> writes;
  c.flush([&](const OffloadedWrite& w) { writes.push_back({w.header, joined(w)}); });
  return writes;
}

// Coalesces `packets` and checks the writes: `sizes` gives the packets of
// each write in write order (1: the packet as it came, with no header).
void expect_writes(TunCoalescer& co, const std::vector<Bytes>& packets,
                   const std::vector<size_t>& sizes) {
  const auto writes = coalesce(co, packets);
  ASSERT_EQ(writes.size(), sizes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    if (sizes[i] == 1) {
      EXPECT_EQ(writes[i].header, VirtioNetHeader{});
    } else {
      PacketList back;
      ASSERT_TRUE(split_offloaded(writes[i].header, writes[i].packet, back));
      EXPECT_EQ(back.packets.size(), sizes[i]);
    }
  }
}

// What a coalesced write must say of its segment: the checksum to finish
// and where, and the cut that gives `packets` back as they were.
struct SegmentShape {
  uint8_t gso_type;
  uint16_t gso_size;
  uint16_t ip_header;
  uint16_t csum_offset;
  uint16_t transport_header;
};

void expect_one_segment(const Written& write, const SegmentShape& shape,
                        const std::vector<Bytes>& packets) {
  const Bytes& copy = write.packet;
  const VirtioNetHeader& h = write.header;
  EXPECT_EQ(h.gso_type, shape.gso_type);
  EXPECT_EQ(h.flags, kFlagNeedsCsum);
  EXPECT_EQ(h.gso_size, shape.gso_size);
  EXPECT_EQ(h.csum_start, shape.ip_header);
  EXPECT_EQ(h.csum_offset, shape.csum_offset);
  EXPECT_EQ(h.hdr_len, shape.ip_header + shape.transport_header);
  EXPECT_TRUE(ipv4_header_ok(copy));
  PacketList again;
  ASSERT_TRUE(split_offloaded(h, write.packet, again));
  ASSERT_EQ(again.packets.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(Bytes(again.packet(i).begin(), again.packet(i).end()), packets[i]) << i;
  }
}

TEST(TunOffload, CoalescedTcpSplitsBackIntoTheSamePackets) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const uint16_t ip = v6 ? 40 : 20;
    const Bytes segment = as_partial(make_packet(v6, 6, payload_of(5000, 4), 77, 0x18), v6, 6);
    PacketList split;
    ASSERT_TRUE(split_offloaded({kFlagNeedsCsum, v6 ? kGsoTcpV6 : kGsoTcpV4,
                                 static_cast<uint16_t>(ip + 20), 1200, ip, 16},
                                segment, split));
    std::vector<Bytes> packets;
    for (size_t i = 0; i < split.packets.size(); ++i) {
      packets.emplace_back(split.packet(i).begin(), split.packet(i).end());
    }
    TunCoalescer c;
    const auto writes = coalesce(c, packets);
    ASSERT_EQ(writes.size(), 1u);
    expect_one_segment(writes[0], {v6 ? kGsoTcpV6 : kGsoTcpV4, 1200, ip, 16, 20},
                       packets);
  }
}

// Where the interface takes UDP segments: datagrams of one flow merge into
// one write that the kernel's own cut gives back as they were.
TEST(TunOffload, CoalescedUdpSplitsBackIntoTheSamePackets) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const uint16_t ip = v6 ? 40 : 20;
    const Bytes segment = as_partial(make_packet(v6, 17, payload_of(5000, 6)), v6, 17);
    PacketList split;
    ASSERT_TRUE(split_offloaded({kFlagNeedsCsum, kGsoUdpL4, static_cast<uint16_t>(ip + 8), 1372,
                                 ip, 6},
                                segment, split));
    std::vector<Bytes> packets;
    for (size_t i = 0; i < split.packets.size(); ++i) {
      packets.emplace_back(split.packet(i).begin(), split.packet(i).end());
    }
    ASSERT_EQ(packets.size(), 4u);  // the last one shorter
    TunCoalescer c(true);
    const auto writes = coalesce(c, packets);
    ASSERT_EQ(writes.size(), 1u);
    expect_one_segment(writes[0], {kGsoUdpL4, 1372, ip, 6, 8}, packets);
  }
}

// A merged segment is written from where its packets lie: its first
// packet's headers (rewritten for the segment) and then each payload in
// place, for packets held as views; packets added as copies are the
// coalescer's own (what the caller changes afterwards is not written).
TEST(TunOffload, ASegmentIsWrittenFromWhereItsPacketsLie) {
  struct Case {
    const char* what;
    bool v6;
    uint8_t protocol;
    bool view;
  };
  const std::vector<Case> cases = {
      {"TCP over IPv4, views", false, 6, true},
      {"TCP over IPv6, views", true, 6, true},
      {"UDP over IPv4, views", false, 17, true},
      {"TCP over IPv4, copies", false, 6, false},
      {"UDP over IPv6, copies", true, 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool tcp = c.protocol == 6;
    const uint16_t ip = c.v6 ? 40 : 20;
    const uint16_t header = static_cast<uint16_t>(ip + (tcp ? 20 : 8));
    const Bytes segment =
        as_partial(make_packet(c.v6, c.protocol, payload_of(5000, 4), 77, 0x18), c.v6, c.protocol);
    const uint8_t gso = !tcp ? kGsoUdpL4 : c.v6 ? kGsoTcpV6 : kGsoTcpV4;
    PacketList split;
    ASSERT_TRUE(split_offloaded({kFlagNeedsCsum, gso, header, 1200, ip,
                                 static_cast<uint16_t>(tcp ? 16 : 6)},
                                segment, split));
    std::vector<Bytes> packets;
    for (size_t i = 0; i < split.packets.size(); ++i) {
      packets.emplace_back(split.packet(i).begin(), split.packet(i).end());
    }
    const std::vector<Bytes> originals = packets;
    TunCoalescer co(!tcp);
    for (const Bytes& p : packets) (void)(c.view ? co.add_view(p) : co.add(p));
    if (!c.view) {
      for (Bytes& p : packets) std::fill(p.begin() + header, p.end(), 0xEE);
    }
    size_t writes = 0;
    co.flush([&](const OffloadedWrite& w) {
      ++writes;
      ASSERT_EQ(w.parts.size(), packets.size() + 1);
      EXPECT_EQ(w.parts[0].size(), header);
      for (size_t k = 0; k < packets.size(); ++k) {
        const std::span<const uint8_t> part = w.parts[k + 1];
        EXPECT_EQ(part.size(), packets[k].size() - header) << k;
        EXPECT_EQ(part.data() == packets[k].data() + header, c.view) << k;
      }
      PacketList again;
      ASSERT_TRUE(split_offloaded(w.header, joined(w), again));
      ASSERT_EQ(again.packets.size(), originals.size());
      for (size_t k = 0; k < originals.size(); ++k) {
        EXPECT_EQ(Bytes(again.packet(k).begin(), again.packet(k).end()), originals[k]) << k;
      }
    });
    EXPECT_EQ(writes, 1u);
    EXPECT_TRUE(co.empty());
  }
}

TEST(TunOffload, CoalescesUdpOnlyOfOneFlowAndSizeWhereTheInterfaceTakesIt) {
  const Bytes p1k = payload_of(1000, 1);
  const auto udp = [&](size_t n = 1000, uint16_t port = 40000) {
    return make_packet(false, 17, Bytes(p1k.begin(), p1k.begin() + n), 0, 0, port);
  };
  Bytes no_checksum = udp();
  put16(no_checksum, 26, 0);
  Bytes bad_checksum = udp();
  bad_checksum.back() ^= 1;
  struct Case {
    const char* what;
    bool takes_udp;
    std::vector<Bytes> packets;
    std::vector<size_t> sizes;  // packets per write, in write order
  };
  const std::vector<Case> cases = {
      {"one size", true, {udp(), udp(), udp()}, {3}},
      {"a shorter one is the last", true, {udp(), udp(500), udp()}, {2, 1}},
      {"a longer one starts a new run", true, {udp(500), udp(), udp()}, {1, 2}},
      {"two flows interleaved", true, {udp(), udp(1000, 40001), udp(), udp(1000, 40001)}, {2, 2}},
      {"no checksum goes alone", true, {udp(), no_checksum, udp()}, {1, 1, 1}},
      {"a bad checksum goes alone", true, {udp(), udp(), bad_checksum}, {2, 1}},
      // Flows are merged each in its own order, as TCP flows are.
      {"a TCP flow between", true, {udp(), make_packet(false, 6, p1k), udp()}, {2, 1}},
      {"not where the interface lacks USO", false, {udp(), udp()}, {1, 1}},
      // The kernel's cut numbers the segments up from the first.
      {"without DF, identifications that skip go alone", true,
       {with_id(udp(), 7, false), with_id(udp(), 9, false)}, {1, 1}},
      {"a bad IPv4 header checksum goes alone", true,
       {udp(), bad_header_checksum(udp()), udp()}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunCoalescer co(c.takes_udp);
    expect_writes(co, c.packets, c.sizes);
  }
}

TEST(TunOffload, CoalescesOnlyPacketsThatFollowInTheirFlow) {
  const Bytes p1k = payload_of(1000, 1);
  const auto tcp = [&](uint32_t seq, uint16_t port = 40000, uint8_t flags = 0x10,
                       size_t n = 1000) {
    return make_packet(false, 6, Bytes(p1k.begin(), p1k.begin() + n), seq, flags, port);
  };
  Bytes bad_checksum = tcp(3000);
  bad_checksum.back() ^= 1;
  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::vector<size_t> sizes;  // packets per write, in write order
  };
  const std::vector<Case> cases = {
      {"in sequence", {tcp(1000), tcp(2000), tcp(3000)}, {3}},
      {"a gap starts a new run", {tcp(1000), tcp(2000), tcp(4000), tcp(5000)}, {2, 2}},
      {"a short packet ends the run", {tcp(1000), tcp(2000, 40000, 0x10, 500), tcp(2500)}, {2, 1}},
      {"PSH ends the run", {tcp(1000, 40000, 0x18), tcp(2000)}, {1, 1}},
      {"a bad checksum goes alone", {tcp(1000), tcp(2000), bad_checksum, tcp(4000)}, {2, 1, 1}},
      {"FIN goes alone and keeps its place",
       {tcp(1000), tcp(2000, 40000, 0x11), tcp(3000)}, {1, 1, 1}},
      {"two flows interleaved", {tcp(1000), tcp(1000, 40001), tcp(2000), tcp(2000, 40001)}, {2, 2}},
      {"UDP alone", {make_packet(false, 17, p1k), make_packet(false, 17, p1k)}, {1, 1}},
      {"IPv6 in sequence", {make_packet(true, 6, p1k, 1), make_packet(true, 6, p1k, 1001)}, {2}},
      // The kernel's cut numbers the segments up from the first; only an
      // atomic datagram (DF) may come back with another identification.
      {"without DF, identifications that follow",
       {with_id(tcp(1000), 7, false), with_id(tcp(2000), 8, false)}, {2}},
      {"without DF, identifications that skip go alone",
       {with_id(tcp(1000), 7, false), with_id(tcp(2000), 9, false)}, {1, 1}},
      {"with DF, any identifications", {with_id(tcp(1000), 7, true), with_id(tcp(2000), 3, true)},
       {2}},
      {"a bad IPv4 header checksum goes alone",
       {tcp(1000), bad_header_checksum(tcp(2000)), tcp(3000)}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TunCoalescer co;
    expect_writes(co, c.packets, c.sizes);
    EXPECT_TRUE(co.empty());
  }
}

// Coalesces `packets`; the packets the writes stand for, in write order (a
// write with a header split again, one without as it is), and the number of
// writes.
std::vector<Bytes> written_packets(TunCoalescer& co, const std::vector<Bytes>& packets,
                                   size_t& writes_made) {
  const auto writes = coalesce(co, packets);
  writes_made = writes.size();
  std::vector<Bytes> out;
  for (const Written& w : writes) {
    if (w.header == VirtioNetHeader{}) {
      out.emplace_back(w.packet.begin(), w.packet.end());
      continue;
    }
    PacketList back;
    EXPECT_TRUE(split_offloaded(w.header, w.packet, back));
    for (size_t i = 0; i < back.packets.size(); ++i) {
      out.emplace_back(back.packet(i).begin(), back.packet(i).end());
    }
  }
  return out;
}

// A packet that has no flow key (a fragment, IPv6 with a hop-by-hop header)
// but goes between the addresses of an open run is written in its place:
// datagrams 1, 2, 3, 4 of a flow stay 1, 2, 3, 4. Between other addresses
// it leaves the run alone.
TEST(TunOffload, APacketWithoutAFlowKeepsItsPlaceAmongItsAddressesPackets) {
  const Bytes p1k = payload_of(1000, 3);
  Bytes first_fragment = make_packet(false, 17, p1k);
  first_fragment[6] = 0x20;  // MF
  Bytes later_fragment = make_packet(false, 17, p1k);
  put16(later_fragment, 6, 185);  // offset 1480
  // IPv6 with an 8-byte hop-by-hop header (next header UDP, PadN) before
  // the datagram.
  Bytes hop_by_hop = make_packet(true, 17, p1k);
  hop_by_hop[6] = 0;
  const Bytes hbh = {17, 0, 1, 4, 0, 0, 0, 0};
  hop_by_hop.insert(hop_by_hop.begin() + 40, hbh.begin(), hbh.end());
  put16(hop_by_hop, 4, static_cast<uint32_t>(hop_by_hop.size() - 40));
  Bytes elsewhere = first_fragment;
  elsewhere[19] = 9;  // to 100.64.0.9
  struct Case {
    const char* what;
    bool v6;
    Bytes between;
    size_t writes;
    std::vector<size_t> order;  // of the packets 1, 2 (the one between), 3, 4 as written
  };
  const Case cases[] = {
      {"IPv4 first fragment", false, first_fragment, 3, {1, 2, 3, 4}},
      {"IPv4 later fragment", false, later_fragment, 3, {1, 2, 3, 4}},
      {"IPv6 hop-by-hop", true, hop_by_hop, 3, {1, 2, 3, 4}},
      {"a fragment between other addresses", false, elsewhere, 2, {1, 3, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Numbered in their last byte, so that the order shows.
    const auto datagram = [&](uint8_t number) {
      Bytes numbered = p1k;
      numbered.back() = number;
      return make_packet(c.v6, 17, numbered);
    };
    Bytes between = c.between;
    between.back() = 2;
    TunCoalescer co(true);
    size_t writes = 0;
    const std::vector<Bytes> written =
        written_packets(co, {datagram(1), between, datagram(3), datagram(4)}, writes);
    EXPECT_EQ(writes, c.writes);
    std::vector<size_t> order;
    for (const Bytes& p : written) order.push_back(p.back());
    EXPECT_EQ(order, c.order);
  }
}

// A fake interface read as the kernel's TUN does it: it copies what fits of
// `skb` (a virtio-net header and the packet) and reports the whole length.
common::Result<size_t, int32_t> kernel_read(const Bytes& skb, std::span<uint8_t> buffer) {
  std::copy_n(skb.begin(), std::min(skb.size(), buffer.size()), buffer.begin());
  return skb.size();
}

Bytes with_header(const VirtioNetHeader& h, const Bytes& packet) {
  Bytes skb(kVirtioNetHeaderSize);
  write_virtio_net_header(h, skb);
  skb.insert(skb.end(), packet.begin(), packet.end());
  return skb;
}

// The largest packet the kernel hands over (IPv6 UDP GSO, 40 + 65535 bytes)
// fits the buffer and is cut; a read that reports more than the buffer holds
// is dropped, never read past the buffer's end.
TEST(OffloadedReads, CutsTheLargestPacketAndDropsReadsLongerThanTheBuffer) {
  common::FakeClock clock;
  const Bytes largest = make_packet(true, 17, payload_of(65535 - 8, 5));
  ASSERT_EQ(largest.size(), 40u + 65535u);
  const Bytes largest_skb = with_header({kFlagNeedsCsum, kGsoUdpL4, 48, 1448, 40, 6}, largest);
  Bytes too_long = largest_skb;
  too_long.resize(largest_skb.size() + 40);
  struct Case {
    const char* what;
    const Bytes& skb;
    size_t packets;  // 0: dropped
  };
  const Case cases[] = {
      {"the largest IPv6 UDP segment", largest_skb, (65535 - 8 + 1447) / 1448},
      {"more than the buffer holds", too_long, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OffloadedReads reads("tun0", clock);
    const auto filled = reads.fill([&](std::span<uint8_t> b) { return kernel_read(c.skb, b); });
    EXPECT_EQ(filled.has_value(), c.packets > 0);
    EXPECT_EQ(reads.drops(), c.packets > 0 ? 0u : uint64_t{OffloadedReads::kAttempts});
    size_t n = 0;
    for (; reads.has_packet(); ++n) {
      const std::span<const uint8_t> p = reads.next_packet();
      ASSERT_LE(p.size(), 40u + 8u + 1448u);
    }
    EXPECT_EQ(n, c.packets);
  }
}

// Dropped reads are logged with their count, one line per window.
TEST(OffloadedReads, LogsDroppedReadsWithTheirCountOncePerWindow) {
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(log);
  common::FakeClock clock;
  OffloadedReads reads("tun0", clock);
  const Bytes no_header = {1, 2, 3};
  const auto fill = [&] {
    return reads.fill([&](std::span<uint8_t> b) { return kernel_read(no_header, b); });
  };
  for (int i = 0; i < 125; ++i) EXPECT_FALSE(fill());
  EXPECT_EQ(reads.drops(), 1000u);
  EXPECT_EQ(log->count("tun0: dropped a read"), 1u);
  EXPECT_TRUE(log->contains("tun0: dropped a read of the interface (no header), 1 so far"));
  clock.advance(OffloadedReads::kDropLogWindow);
  EXPECT_FALSE(fill());
  EXPECT_EQ(log->count("tun0: dropped a read"), 2u);
  EXPECT_TRUE(log->contains("tun0: dropped a read of the interface (no header), 1001 so far"));
  EXPECT_EQ(log->lines().size(), 3u);  // with the line that counts those held back
}

}  // namespace
}  // namespace glenwick::device::offload
