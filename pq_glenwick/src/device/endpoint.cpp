/*
 * Builds the debug text of an endpoint and its poll states, and sets up a new peer's endpoint.
 * Endpoint::debug_text nests the text of its parts, so a change to either poll state's format
 * shows in the endpoint's text too.
 */
#include "pq_glenwick/src/device/endpoint.h"

#include "common/debug_text.h"
#include "common/utc_time.h"

namespace glenwick::device {

namespace {

std::string optional_time(const std::optional<common::WallTime>& t) {
  return t ? fmt::format("Some({})", common::format_utc(*t)) : std::string("None");
}

}  // namespace

std::string_view failover_status_name(FailoverStatus status) {
  switch (status) {
    case FailoverStatus::Alive:
      return "Alive";
    case FailoverStatus::Unresponsive:
      return "Unresponsive";
    case FailoverStatus::Unknown:
      // Leaves the switch for the shared return, so a value outside the enum also reads "Unknown".
      break;
  }
  return "Unknown";
}

std::string PeerLatencyInfo::debug_text() const {
  std::string pending = "[";
  for (size_t i = 0; i < pending_poll_packets.size(); ++i) {
    // The separator precedes all but the first packet: none gives "[]", two give "[a, b]".
    if (i > 0) pending += ", ";
    pending += pending_poll_packets[i].debug_text();
  }
  pending += "]";
  // Doubled braces print as single ones; fmt would read a lone brace as a placeholder.
  return fmt::format(
      "PeerLatencyInfo {{ current_sequence_id: {}, pending_poll_packets: {}, "
      "latest_measurement_msec: {} }}",
      current_sequence_id, pending, common::debug_optional(latest_measurement_msec));
}

std::string PeerFailoverInfo::debug_text() const {
  return fmt::format(
      "PeerFailoverInfo {{ aliveness_request_cycles: {}, failover_status: {}, "
      "last_aliveness_check: {} }}",
      aliveness_request_cycles, failover_status, optional_time(last_aliveness_check));
}

Endpoint Endpoint::create(std::string endpoint_id, noise::PeerAddressInfo addressinfo) {
  Endpoint e;
  // Fields not assigned here keep their defaults from the struct.
  e.endpoint_id = std::move(endpoint_id);
  e.addressinfo = std::move(addressinfo);
  return e;
}

std::string Endpoint::debug_text() const {
  // cookie_way is not printed, and conn is dereferenced only when set.
  return fmt::format(
      "Endpoint {{ endpoint_id: {}, addressinfo: {}, latencyinfo: {}, exposes_matching_subnet: "
      "{}, failoverinfo: {}, turn_channel: {}, conn: {} }}",
      common::debug_quoted(endpoint_id), addressinfo.debug_text(), latencyinfo.debug_text(),
      exposes_matching_subnet, failoverinfo.debug_text(), optional_time(turn_channel),
      conn ? fmt::format("Some({})", conn->debug_text()) : std::string("None"));
}

}  // namespace glenwick::device
