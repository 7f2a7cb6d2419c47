/*
 * Converts probe requests and replies between their fixed little-endian wire form and records, and
 * builds the records to send. Parsing settles the message type first, then the exact size, then
 * reads the fields in wire order; the encoders write in that same order, so both sides must change
 * together. Presence of an address is carried only by its octets being non-zero. The code keeps no
 * state between calls, and the current time is passed in by the caller.
 */
#include "pq_glenwick/src/noise/probe_message.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise {
namespace {

std::optional<common::SocketAddress> read_v4_slot(common::ByteReader& r) {
  const auto octets = r.array<4>();
  const uint16_t port = r.u16_le();
  if (octets == std::array<uint8_t, 4>{}) return std::nullopt;
  return common::SocketAddress(common::IpAddress::v4(octets), port);
}

// Same rule over 18 bytes. The wire has no further IPv6 fields, so the last two constructor
// arguments are fixed at zero.
std::optional<common::SocketAddress> read_v6_slot(common::ByteReader& r) {
  const auto octets = r.array<16>();
  const uint16_t port = r.u16_le();
  if (octets == std::array<uint8_t, 16>{}) return std::nullopt;
  return common::SocketAddress(common::IpAddress::v6(octets), port, 0, 0);
}

// Each path writes exactly six bytes, which keeps the later slots at their offsets. An IPv6
// address here does not survive a round trip: its octets go out as zeros, so read_v4_slot reports
// the slot as absent despite the port.
void write_v4_slot(common::SpanWriter& w, const std::optional<common::SocketAddress>& a) {
  if (!a) {
    w.zeros(6);
    return;
  }
  if (a->is_v4()) {
    w.bytes(a->ip().bytes());
  } else {
    w.zeros(4);  // an IPv6 address has no place here; its port still goes out
  }
  w.u16_le(a->port());
}

bool is_request_type(uint32_t t) {
  return t == probe_type::kEchoRequest || t == probe_type::kLatencyPollRequest ||
         t == probe_type::kFailoverCheckRequest;
}

bool is_reply_type(uint32_t t) {
  return t == probe_type::kEchoReply || t == probe_type::kLatencyPollReply ||
         t == probe_type::kFailoverCheckReply;
}

// The cast drops any fraction of a microsecond. A time before the epoch becomes 0, because
// converting -1 to unsigned would give 18446744073709551615.
uint64_t whole_micros(common::WallTime t) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
  return us < 0 ? 0 : uint64_t(us);
}

}  // namespace

std::string_view probe_kind_name(ProbeKind kind) {
  switch (kind) {
    case ProbeKind::Echo:
      return "Echo";
    case ProbeKind::LatencyPoll:
      return "LatencyPoll";
    case ProbeKind::FailoverCheck:
      return "FailoverCheck";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "Echo";
}

// Request and reply types share a kind, so the result alone does not tell the direction;
// parse_probe_message asks is_request_type for that.
std::optional<ProbeKind> probe_kind_of(uint32_t message_type) {
  switch (message_type) {
    case probe_type::kEchoRequest:
    case probe_type::kEchoReply:
      return ProbeKind::Echo;
    case probe_type::kLatencyPollRequest:
    case probe_type::kLatencyPollReply:
      return ProbeKind::LatencyPoll;
    case probe_type::kFailoverCheckRequest:
    case probe_type::kFailoverCheckReply:
      return ProbeKind::FailoverCheck;
    default:
      return std::nullopt;
  }
}

// Doubled braces print as single ones. The arguments are matched to the placeholders by position,
// so a new field needs its place in both lists.
std::string ProtocolMessageEchoRequest::debug_text() const {
  return fmt::format(
      "ProtocolMessageEchoRequest {{ message_type: {}, packet_id: {}, sequence_id: {}, "
      "initiator_timestamp_on_sending_micros: {}, validity_msec: {}, initiator_lan_addr_v4: {}, "
      "initiator_public_addr_v4: {}, initiator_relay_addr_v4: {}, initiator_lan_addr_v6: {}, "
      "initiator_public_addr_v6: {}, initiator_relay_addr_v6: {} }}",
      message_type, packet_id, sequence_id, initiator_timestamp_on_sending_micros, validity_msec,
      common::debug_optional(initiator_lan_addr_v4), common::debug_optional(initiator_public_addr_v4),
      common::debug_optional(initiator_relay_addr_v4), common::debug_optional(initiator_lan_addr_v6),
      common::debug_optional(initiator_public_addr_v6), common::debug_optional(initiator_relay_addr_v6));
}

std::string ProtocolMessageEchoReply::debug_text() const {
  return fmt::format(
      "ProtocolMessageEchoReply {{ message_type: {}, packet_id: {}, sequence_id: {}, "
      "responder_timestamp_on_sending: {} }}",
      message_type, packet_id, sequence_id, responder_timestamp_on_sending);
}

common::Result<ProtocolMessageEchoRequest, ProbeError> parse_echo_request(
    std::span<const uint8_t> payload) {
  // Too short to hold a type, hence the type error rather than the length error.
  if (payload.size() < 4) return common::fail(ProbeError::kWrongType);
  common::ByteReader r(payload);
  ProtocolMessageEchoRequest m;
  m.message_type = r.u32_le();
  // Type is judged before length: ten bytes starting with type 2 give kWrongLength, but ten bytes
  // starting with type 9, or with reply type 3, give kWrongType.
  if (!is_request_type(m.message_type)) return common::fail(ProbeError::kWrongType);
  // 94 is 22 bytes of fixed fields, 3 x 6 for the IPv4 slots and 3 x 18 for the IPv6 slots.
  if (payload.size() != kProbeRequestSize) return common::fail(ProbeError::kWrongLength);
  m.packet_id = r.u32_le();
  m.sequence_id = r.u32_le();
  m.initiator_timestamp_on_sending_micros = r.u64_le();
  m.validity_msec = r.u16_le();
  m.initiator_lan_addr_v4 = read_v4_slot(r);
  m.initiator_public_addr_v4 = read_v4_slot(r);
  m.initiator_relay_addr_v4 = read_v4_slot(r);
  m.initiator_lan_addr_v6 = read_v6_slot(r);
  m.initiator_public_addr_v6 = read_v6_slot(r);
  m.initiator_relay_addr_v6 = read_v6_slot(r);
  // The size is already exact, so this guards the layout: if a field read is added or dropped
  // without changing kProbeRequestSize, requests are refused here instead of being misread.
  if (!r.ok() || !r.at_end()) return common::fail(ProbeError::kWrongLength);
  return m;
}

common::Result<ProtocolMessageEchoReply, ProbeError> parse_echo_reply(
    std::span<const uint8_t> payload) {
  if (payload.size() < 4) return common::fail(ProbeError::kWrongType);
  common::ByteReader r(payload);
  ProtocolMessageEchoReply m;
  m.message_type = r.u32_le();
  if (!is_reply_type(m.message_type)) return common::fail(ProbeError::kWrongType);
  if (payload.size() != kProbeReplySize) return common::fail(ProbeError::kWrongLength);
  m.packet_id = r.u32_le();
  m.sequence_id = r.u32_le();
  m.responder_timestamp_on_sending = r.u64_le();
  if (!r.ok() || !r.at_end()) return common::fail(ProbeError::kWrongLength);
  return m;
}

// Only peeks at the type to choose a parser. The chosen parser gets the whole payload and reads
// the type again from byte 0.
common::Result<ProbeMessage, ProbeError> parse_probe_message(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return common::fail(ProbeError::kWrongType);
  const uint32_t type = common::load_u32_le(payload.data());
  const auto kind = probe_kind_of(type);
  if (!kind) return common::fail(ProbeError::kWrongType);
  if (is_request_type(type)) {
    auto request = parse_echo_request(payload);
    if (!request) return common::fail(request.error());
    return ProbeMessage{*kind, std::move(*request)};
  }
  // probe_kind_of has already refused unknown types, so whatever is not a request here is one of
  // the three reply types.
  auto reply = parse_echo_reply(payload);
  if (!reply) return common::fail(reply.error());
  return ProbeMessage{*kind, *reply};
}

common::Result<ProbeMessage, ProbeError> parse_probe_message(std::string_view tunnel_name,
                                                             std::span<const uint8_t> payload) {
  auto probe = parse_probe_message(payload);
  // Refused payloads return without a log line, and the level is tested first so that the payload
  // dump and debug text are not built when nobody will see them.
  if (!probe || !common::log::enabled(common::log::Level::Debug, kNoiseTarget)) return probe;
  // Points into `probe`, so it is valid only while that result is alive and unmoved.
  const auto* request = std::get_if<ProtocolMessageEchoRequest>(&probe->message);
  common::log::debug(kNoiseTarget, "{} received {} {} packet: {}", tunnel_name,
                     probe_kind_name(probe->kind), request ? "request" : "reply",
                     common::debug_bytes(payload));
  if (request) {
    common::log::debug(kNoiseTarget, "Parsed echo request={}", request->debug_text());
  } else {
    // The variant has two alternatives and get_if found no request, so this get cannot throw.
    common::log::debug(kNoiseTarget, "Parsed echo reply={}",
                       std::get<ProtocolMessageEchoReply>(probe->message).debug_text());
  }
  return probe;
}

// Writes message_type as given, without checking that it is a request type; parse_echo_request
// would refuse a wrong one.
std::array<uint8_t, kProbeRequestSize> encode_echo_request(const ProtocolMessageEchoRequest& m) {
  std::array<uint8_t, kProbeRequestSize> out{};
  common::SpanWriter w(out);
  w.u32_le(m.message_type);
  w.u32_le(m.packet_id);
  w.u32_le(m.sequence_id);
  w.u64_le(m.initiator_timestamp_on_sending_micros);
  w.u16_le(m.validity_msec);
  write_v4_slot(w, m.initiator_lan_addr_v4);
  write_v4_slot(w, m.initiator_public_addr_v4);
  write_v4_slot(w, m.initiator_relay_addr_v4);
  // 54 bytes, which take the writer from offset 40 to 94. IPv6 addresses set in the record are
  // dropped and parse back as absent.
  w.zeros(3 * (16 + 2));
  return out;
}

std::array<uint8_t, kProbeReplySize> encode_echo_reply(const ProtocolMessageEchoReply& m) {
  std::array<uint8_t, kProbeReplySize> out{};
  common::SpanWriter w(out);
  w.u32_le(m.message_type);
  w.u32_le(m.packet_id);
  w.u32_le(m.sequence_id);
  w.u64_le(m.responder_timestamp_on_sending);
  return out;
}

// Type and validity are stored unchecked, so the caller has to pair them, for example
// kLatencyPollRequest with kLatencyPollValidityMsec.
ProtocolMessageEchoRequest build_protocol_request(uint32_t message_type, uint32_t packet_id,
                                                  uint32_t sequence_id, uint16_t validity_msec,
                                                  const ProbeOrigin& origin,
                                                  common::WallTime now) {
  ProtocolMessageEchoRequest m;
  m.message_type = message_type;
  m.packet_id = packet_id;
  m.sequence_id = sequence_id;
  m.validity_msec = validity_msec;
  m.initiator_timestamp_on_sending_micros = whole_micros(now);
  if (origin.lan_ip && origin.listen_port != 0) {
    m.initiator_lan_addr_v4 = common::SocketAddress(*origin.lan_ip, origin.listen_port);
  }
  if (origin.public_ip) {
    m.initiator_public_addr_v4 = common::SocketAddress(*origin.public_ip, origin.public_port);
  }
  if (origin.relayed_ip && origin.relayed_port != 0) {
    m.initiator_relay_addr_v4 = common::SocketAddress(*origin.relayed_ip, origin.relayed_port);
  }
  return m;
}

ProtocolMessageEchoReply build_protocol_reply(const ProtocolMessageEchoRequest& request,
                                              uint32_t reply_type, common::WallTime now) {
  // Initialised by position, so this depends on the declaration order of ProtocolMessageEchoReply;
  // swapping its two ids there would still compile. The ids are copied so the sender can match the
  // answer to its request, while the time is the responder's own. The caller picks reply_type to
  // fit, such as 5 for a request of type 4.
  return {reply_type, request.packet_id, request.sequence_id, whole_micros(now)};
}

}  // namespace glenwick::noise
