#pragma once
// TCP and UDP traffic for the offload fuzz targets: up to eight flows (IPv4 or
// IPv6, TCP or UDP, two source ports each) whose packets follow each other as
// a sending stack writes them (sequence numbers, identifications, checksums
// right), and, chosen by the input, what breaks a run: sizes, flags, gaps,
// header changes, fragments, IPv6 extension headers, IPv4 options, other
// protocols, damaged and raw packets.
//
// Input of one step: [1] b, the flow in bits 0-2 (bit 0 IPv6, bit 1 UDP,
// bit 2 the second port), what to write in bits 3-7 (see packet_flows.cpp),
// then that kind's own bytes.

#include <array>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/virtio_reference.h"

namespace packet_flows {

using Bytes = std::vector<uint8_t>;

struct Addresses {
  std::array<uint8_t, 4> v4_source{};
  std::array<uint8_t, 4> v4_destination{};
  std::array<uint8_t, 16> v6_source{};
  std::array<uint8_t, 16> v6_destination{};
};
// 10.0.0.1 to 10.0.0.2, fd00::1 to fd00::2.
inline constexpr Addresses kAddresses = {
    {10, 0, 0, 1},
    {10, 0, 0, 2},
    {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
};

class Traffic {
 public:
  // `destinations`: 1, or 2 when bit 3 of a step's byte picks another
  // destination (then its kinds are bits 4-7).
  explicit Traffic(const Addresses& addresses, uint8_t destinations = 1);

  // Appends the packets of one step (none, one or many) to `out`.
  void step(fuzz::Input& in, std::vector<Bytes>& out);

  // One large packet of a flow as a read with offloads brings it, and the
  // virtio-net header the kernel writes with it: [1] flow [2] payload
  // [1] TCP flags besides ACK [2] gso_size [1] bytes of payload hdr_len also
  // counts (the kernel gives the length of the skb's linear part). Its
  // transport checksum is left to the reader: the field holds the
  // pseudo-header sum.
  Bytes segment(fuzz::Input& in, virtio_reference::Header& header);

 private:
  struct Flow {
    bool v6 = false;
    bool udp = false;
    uint8_t destination = 0;
    uint16_t port = 0;
    uint32_t mss = 0;
    uint32_t seq = 0;   // TCP: the next byte; UDP: datagrams sent
    uint16_t id = 0;    // IPv4 identification
    bool dont_fragment = true;
    bool timestamps = false;
    uint32_t tsval = 0;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    Bytes last;         // the last whole packet, for a retransmission
  };

  // The flow's next packet carrying `payload` bytes (sequence and
  // identification advance), checksums right.
  Bytes next(Flow& f, uint32_t payload, uint8_t tcp_flags = 0x10);
  // The IP header and transport header and payload of `f`, lengths and
  // checksums filled in; `extension`: IPv6 extension header bytes (its
  // first byte is overwritten with the transport's number).
  Bytes build(const Flow& f, uint32_t seq, uint32_t payload, uint8_t tcp_flags, uint16_t id,
              const Bytes& extension = {}, uint8_t options = 0) const;
  void fragments(Flow& f, uint8_t how, uint32_t payload, std::vector<Bytes>& out);

  Addresses addresses_;
  uint8_t destinations_;
  std::vector<Flow> flows_;
};

// Fills in the IPv4 header checksum and the TCP or UDP checksum of a packet
// with a plain IPv4 header (any length) or an IPv6 header followed by the
// transport, where they fit; anything else is left alone.
void refresh_checksums(Bytes& p);

}  // namespace packet_flows
