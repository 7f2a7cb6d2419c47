#pragma once
// Reading IGMP messages seen on the tunnel interface (no I/O): an IPv4 datagram
// carrying an IGMPv1/v2 report, an IGMPv2 leave or an IGMPv3 report becomes
// join and leave requests for the multicast groups local listeners use.
//
//   IPv4 header: [1] version|IHL ... [2] total length at 2, [1] protocol at 9,
//   [4] source at 12; the IGMP message starts at 4 * IHL.
//   IGMPv1/v2 (RFC 1112, RFC 2236): [1] type [1] max resp code [2] checksum
//   [4] group.
//   IGMPv3 report (RFC 3376 section 4.2): [1] 0x22 [1] reserved [2] checksum
//   [2] reserved [2] number of records, then records:
//   [1] record type [1] aux data length [2] number of sources [4] group
//   [4 * sources] sources. The next record starts 8 + 4 * sources further
//   on (the auxiliary data is not skipped: hosts send none).
//
// Usable IGMP length = min(total length field, bytes received) - header length.
// Bad datagrams are logged and yield no requests; nothing here fails.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/ip_address.h"

namespace glenwick::net_utils {

struct IgmpRequest {
  common::IpAddress listener;  // the report's IP source
  common::IpAddress group;
  bool join = false;
  friend bool operator==(const IgmpRequest&, const IgmpRequest&) = default;
};

// The requests of one received datagram, in record order.
[[nodiscard]] std::vector<IgmpRequest> parse_igmp_datagram(std::span<const uint8_t> datagram);

// "IS_INCLUDE" ... "BLOCK_OLD_SOURCES", or "Unknown group record type".
[[nodiscard]] std::string_view igmp_record_type_name(uint8_t type);

}  // namespace glenwick::net_utils
