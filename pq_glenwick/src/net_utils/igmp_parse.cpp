/*
 * Turns one raw IPv4 datagram into join and leave requests, keeping no state between calls.
 * parse_igmp_datagram checks the IP header, cuts out the IGMP message by the smaller of the
 * claimed and the received length, and then goes by the type byte. A v1 or v2 message gives one
 * request directly, while a v3 report goes through v3_records, which appends one request per
 * record. Input that is refused is logged and ends the parse with the requests gathered so far.
 */
#include "pq_glenwick/src/net_utils/igmp_parse.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/net_utils/log_targets.h"

namespace glenwick::net_utils {
namespace {

constexpr uint8_t kProtocolIgmp = 2;
constexpr uint8_t kQuery = 0x11;
constexpr uint8_t kV1Report = 0x12;
constexpr uint8_t kV2Report = 0x16;
constexpr uint8_t kV2Leave = 0x17;
constexpr uint8_t kV3Report = 0x22;

// Needs four readable bytes from offset on; the callers check the length, as nothing is checked
// here.
common::IpAddress ipv4_at(std::span<const uint8_t> bytes, size_t offset) {
  return common::IpAddress::v4(
      {bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]});
}

// RFC 3376 section 4.2.12: the record types that leave the listener in
// EXCLUDE mode (or add sources) keep it listening.
bool v3_record_joins(uint8_t type) { return type == 2 || type == 4 || type == 5 || type == 6; }

void v3_records(std::span<const uint8_t> igmp, uint32_t header_length,
                const common::IpAddress& listener, std::vector<IgmpRequest>& out) {
  // Reads bytes 6 and 7 unchecked, so igmp must hold at least 8 bytes. The count is big-endian:
  // 0x01 0x02 means 258 records.
  const uint32_t records = (uint32_t{igmp[6]} << 8) | igmp[7];
  size_t offset = 8;
  for (uint32_t i = 0; i < records; ++i) {
    // The count is only the sender's claim, so the fixed 8 bytes of each record are checked
    // against the real size. Requests from earlier records stay in out.
    if (offset + 8 > igmp.size()) {
      common::log::error(kIgmpSnoopTarget,
                         "IGMP snooping received IGMP v3 report message with short igmp group "
                         "record");
      return;
    }
    const uint8_t type = igmp[offset];
    const uint32_t sources = (uint32_t{igmp[offset + 2]} << 8) | igmp[offset + 3];
    const common::IpAddress group = ipv4_at(igmp, offset + 4);
    common::log::trace(kIgmpSnoopTarget,
                       "IGMP v3 record {} igmp_group_record_offset {} igmp_group_record_num_src {}",
                       i, offset + header_length, sources);
    common::log::trace(kIgmpSnoopTarget, "{} IGMP v3 report type {:x} {} {}", listener, type,
                       igmp_record_type_name(type), group);
    // The type alone decides: 4 gives a join, 3 a leave. The source addresses are skipped unread.
    out.push_back({listener, group, v3_record_joins(type)});
    // A record at offset 8 with 2 sources puts the next one at 8 + 8 + 8 = 24. A source list that
    // runs past the end is noticed by the check at the top of the loop, if another record is due.
    offset += 8 + size_t{4} * sources;
  }
}

}  // namespace

std::string_view igmp_record_type_name(uint8_t type) {
  switch (type) {
    case 1: return "IS_INCLUDE";
    case 2: return "IS_EXCLUDE";
    case 3: return "CHANGE_TO_INCLUDE";
    case 4: return "CHANGE_TO_EXCLUDE";
    case 5: return "ALLOW_NEW_SOURCES";
    case 6: return "BLOCK_OLD_SOURCES";
    default: return "Unknown group record type";
  }
}

std::vector<IgmpRequest> parse_igmp_datagram(std::span<const uint8_t> datagram) {
  std::vector<IgmpRequest> out;
  if (datagram.size() < 20) {
    common::log::debug(kIgmpSnoopTarget, "IGMP snooping received short packet");
    return out;
  }
  const uint32_t version = datagram[0] >> 4;
  // The low four bits count 32-bit words: a first byte of 0x45 means version 4 and 5 * 4 = 20
  // header bytes.
  const uint32_t header_length = (datagram[0] & 0x0fu) * 4;
  const uint32_t total_length = (uint32_t{datagram[2]} << 8) | datagram[3];
  if (version != 4 || header_length < 20 || total_length < header_length) {
    common::log::debug(kIgmpSnoopTarget, "IGMP snooping received short/NonIPv4/malformed packet");
    return out;
  }
  if (datagram[9] != kProtocolIgmp) {
    common::log::debug(kIgmpSnoopTarget, "IGMP snooping received non-IGMP packet");
    return out;
  }
  common::log::trace(kIgmpSnoopTarget, "IGMP snooping got packet {}", datagram);
  // Bytes beyond the IP total length are ignored: 46 bytes received with a total length of 32
  // leave 32.
  const size_t end = std::min<size_t>(total_length, datagram.size());
  // A datagram without even the type byte after its header is dropped.
  if (end <= header_length) {
    common::log::debug(kIgmpSnoopTarget, "IGMP snooping received IGMP packet without payload");
    return out;
  }
  const std::span<const uint8_t> igmp = datagram.subspan(header_length, end - header_length);
  const common::IpAddress listener = ipv4_at(datagram, 12);
  const uint8_t type = igmp[0];
  switch (type) {
    case kQuery:
      common::log::debug(kIgmpSnoopTarget, "General query - IGMP type {}", type);
      return out;
    case kV1Report:
    case kV2Report:
    case kV2Leave: {
      const bool leave = type == kV2Leave;
      const std::string_view version_text = type == kV1Report ? "v1" : "v2";
      if (igmp.size() < 8) {
        common::log::error(kIgmpSnoopTarget,
                           "IGMP snooping received IGMP {} {} message with short payload",
                           version_text, leave ? "leave" : "report");
        return out;
      }
      const common::IpAddress group = ipv4_at(igmp, 4);
      common::log::debug(kIgmpSnoopTarget, "{} IGMP {} type {:x} {} {:x} group {}", listener,
                         version_text, type, leave ? "leave code" : "report (join) code", igmp[1],
                         group);
      out.push_back({listener, group, !leave});
      return out;
    }
    case kV3Report:
      if (igmp.size() < 8) {
        common::log::error(kIgmpSnoopTarget,
                           "IGMP snooping received IGMP v3 report message with short payload");
        return out;
      }
      v3_records(igmp, header_length, listener, out);
      return out;
    default:
      common::log::debug(kIgmpSnoopTarget, "Unknown IGMP type {}", type);
      return out;
  }
}

}  // namespace glenwick::net_utils
