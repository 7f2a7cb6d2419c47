#pragma once
// In-tunnel probe messages: echo (which of a peer's addresses works), latency
// poll (round-trip time) and failover check (is an idle peer still there). Each
// is a 94-byte request answered by a 20-byte reply; both travel as the plaintext
// of protocol-data packets (type 5), so only the peer sees them.
//
// Request (integers little-endian, address octets in network order):
//   [4] message_type (2, 4, 6)  [4] packet_id  [4] sequence_id
//   [8] initiator_timestamp_on_sending_micros (UTC, since the Unix epoch)
//   [2] validity_msec
//   3 x ([4] IPv4 address, 0.0.0.0 = absent  [2] port)     LAN, public, relay
//   3 x ([16] IPv6 address, all zero = absent  [2] port)   LAN, public, relay
// Reply:
//   [4] message_type (request type + 1)  [4] packet_id  [4] sequence_id
//   [8] responder_timestamp_on_sending (microseconds, UTC)
//
// Pure codecs and builders; the tunnel wraps the parsers into its results and
// the device supplies its addresses and the wall-clock time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/result.h"
#include "common/socket_address.h"

namespace glenwick::noise {

enum class ProbeKind : uint8_t { Echo = 0, LatencyPoll = 1, FailoverCheck = 2 };

// "Echo", "LatencyPoll", "FailoverCheck".
[[nodiscard]] std::string_view probe_kind_name(ProbeKind kind);

namespace probe_type {
inline constexpr uint32_t kEchoRequest = 2;
inline constexpr uint32_t kEchoReply = 3;
inline constexpr uint32_t kLatencyPollRequest = 4;
inline constexpr uint32_t kLatencyPollReply = 5;
inline constexpr uint32_t kFailoverCheckRequest = 6;
inline constexpr uint32_t kFailoverCheckReply = 7;
}  // namespace probe_type

inline constexpr uint32_t kProbeRequestSize = 94;
inline constexpr uint32_t kProbeReplySize = 20;

// The validity the senders give each request kind.
inline constexpr uint16_t kEchoValidityMsec = 5000;
inline constexpr uint16_t kLatencyPollValidityMsec = 10000;
inline constexpr uint16_t kFailoverCheckValidityMsec = 10000;

// All three request kinds share this record.
struct ProtocolMessageEchoRequest {
  uint32_t message_type = 0;
  uint32_t packet_id = 0;
  uint32_t sequence_id = 0;
  uint64_t initiator_timestamp_on_sending_micros = 0;
  uint16_t validity_msec = 0;
  std::optional<common::SocketAddress> initiator_lan_addr_v4;
  std::optional<common::SocketAddress> initiator_public_addr_v4;
  std::optional<common::SocketAddress> initiator_relay_addr_v4;
  std::optional<common::SocketAddress> initiator_lan_addr_v6;
  std::optional<common::SocketAddress> initiator_public_addr_v6;
  std::optional<common::SocketAddress> initiator_relay_addr_v6;

  // "ProtocolMessageEchoRequest { message_type: 2, ..., initiator_lan_addr_v4:
  // Some(192.0.2.1:51820), ... }", fields in declaration order.
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const ProtocolMessageEchoRequest&,
                         const ProtocolMessageEchoRequest&) = default;
};

struct ProtocolMessageEchoReply {
  uint32_t message_type = 0;
  uint32_t packet_id = 0;
  uint32_t sequence_id = 0;
  uint64_t responder_timestamp_on_sending = 0;

  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const ProtocolMessageEchoReply&,
                         const ProtocolMessageEchoReply&) = default;
};

enum class ProbeError : uint8_t {
  kWrongLength = 1,  // not 94 bytes for a request type, not 20 for a reply type
  kWrongType = 2,    // fewer than 4 bytes, or a message_type outside 2..7
};

// The kind of a request or reply type (2..7); none for any other type.
[[nodiscard]] std::optional<ProbeKind> probe_kind_of(uint32_t message_type);

// A 94-byte request of type 2, 4 or 6. An IPv4 slot with address 0.0.0.0 and an
// IPv6 slot of sixteen zero bytes are absent (their port is ignored).
[[nodiscard]] common::Result<ProtocolMessageEchoRequest, ProbeError> parse_echo_request(
    std::span<const uint8_t> payload);

// A 20-byte reply of type 3, 5 or 7.
[[nodiscard]] common::Result<ProtocolMessageEchoReply, ProbeError> parse_echo_reply(
    std::span<const uint8_t> payload);

// A recognised protocol-data payload.
struct ProbeMessage {
  ProbeKind kind = ProbeKind::Echo;
  std::variant<ProtocolMessageEchoRequest, ProtocolMessageEchoReply> message;
};

// The receive rule for a decrypted protocol-data payload: types 2, 4 and 6 with
// exactly 94 bytes are requests, 3, 5 and 7 with exactly 20 bytes replies;
// everything else is refused (and nothing is answered).
[[nodiscard]] common::Result<ProbeMessage, ProbeError> parse_probe_message(
    std::span<const uint8_t> payload);

// The receive path's form: parse_probe_message, and for an accepted payload
// two debug lines (target glenwick::noise), "{tunnel} received {Kind} request
// packet: {payload bytes}" (" reply packet: " for a reply) and "Parsed echo
// request={debug text}" ("Parsed echo reply=").
[[nodiscard]] common::Result<ProbeMessage, ProbeError> parse_probe_message(
    std::string_view tunnel_name, std::span<const uint8_t> payload);

// The 94-byte wire form. IPv4 slots carry a present IPv4 address with its port,
// 0.0.0.0 with the port for an IPv6 address that sits in an IPv4 slot, six zero
// bytes for an absent one. The three IPv6 slots are always written as zeros:
// no sender of this system fills them.
[[nodiscard]] std::array<uint8_t, kProbeRequestSize> encode_echo_request(
    const ProtocolMessageEchoRequest& request);

[[nodiscard]] std::array<uint8_t, kProbeReplySize> encode_echo_reply(
    const ProtocolMessageEchoReply& reply);

// The device's own addresses as a request reports them. A port of 0 means the
// port is not known.
struct ProbeOrigin {
  std::optional<common::IpAddress> lan_ip;  // the device's LAN IPv4 address
  uint16_t listen_port = 0;
  std::optional<common::IpAddress> public_ip;
  uint16_t public_port = 0;
  std::optional<common::IpAddress> relayed_ip;
  uint16_t relayed_port = 0;
};

// A request ready for sending (what Device::build_protocol_request returns once
// the device has read its address fields): the LAN slot when the LAN address
// and a non-zero listen port are known, the public slot whenever the public
// address is known (its port may be 0), the relay slot when the relayed address
// and a non-zero port are known; the IPv6 slots absent; the timestamp `now` in
// whole microseconds.
[[nodiscard]] ProtocolMessageEchoRequest build_protocol_request(uint32_t message_type,
                                                                uint32_t packet_id,
                                                                uint32_t sequence_id,
                                                                uint16_t validity_msec,
                                                                const ProbeOrigin& origin,
                                                                common::WallTime now);

// The answer to a request: `reply_type` (3, 5 or 7), the request's packet_id
// and sequence_id, and `now` in whole microseconds.
[[nodiscard]] ProtocolMessageEchoReply build_protocol_reply(
    const ProtocolMessageEchoRequest& request, uint32_t reply_type, common::WallTime now);

}  // namespace glenwick::noise
