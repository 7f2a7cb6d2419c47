#pragma once
// What the local side knows about reaching one peer: its LAN, public and relay
// socket addresses, which one the control plane recommends, which one a probe
// last proved, the path its packets last came by, its software version and the
// bookkeeping of the echo probes that test the addresses.
//
// The record crosses the device's boundary only as its eight-field text form
// (to_text / from_text). The device's text API writes and reads it, and so does
// the orchestration: both sides must use these two functions, and the text that
// one writes reads back unchanged on the other. Timestamps, the return address
// and the probe state never leave the device.
//
// Not thread-safe: the device keeps each record inside a peer's endpoint, under
// the endpoint's lock. Copies are deep (the pending list is copied element by
// element), so callers snapshot a record by copying it and format or compare
// without holding the lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/result.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/noise/version.h"

namespace glenwick::noise {

// Which of the peer's addresses is meant.
enum class AddressType : uint8_t { None = 0, Lan = 1, Public = 2, Relay = 3 };

// By which path a peer is reached or was heard from. Direct: to or from the peer's
// own socket address; UdpRelay: through the device's TURN relay.
enum class PathType : uint8_t { None = 0, Direct = 1, UdpRelay = 2 };

// Text names as in the record's text form: "none", "lan", "public", "relay".
[[nodiscard]] std::string_view address_type_text(AddressType t);
// Debug names: "None", "Lan", "Public", "Relay".
[[nodiscard]] std::string_view address_type_debug(AddressType t);
// Exactly one of the four text names (case matters).
[[nodiscard]] std::optional<AddressType> parse_address_type(std::string_view text);

// "none", "direct", "udprelay".
[[nodiscard]] std::string_view path_type_text(PathType p);
// "None", "Direct", "UdpRelay".
[[nodiscard]] std::string_view path_type_debug(PathType p);
// Exactly one of the three text names (case matters).
[[nodiscard]] std::optional<PathType> parse_path_type(std::string_view text);

// An optional UTC wall-clock time (nanoseconds since the Unix epoch); absent is
// its own state.
using OptionalTime = std::optional<common::WallTime>;

// One outstanding in-tunnel probe: an echo probe of an address, or a latency poll.
struct PendingProbePacket {
  uint32_t sequence_id = 0;      // probe run it belongs to
  uint32_t packet_id = 0;        // carried in the request, echoed by the reply
  uint64_t sent_micros = 0;      // send time, microseconds since the Unix epoch (UTC)
  PathType path = PathType::None;
  common::SocketAddress address;  // where the request went
  AddressType address_type = AddressType::None;
  uint16_t validity_msec = 0;    // a reply counts within this long after sent_micros

  // "PendingProbePacket { sequence_id: 1, packet_id: 2, ... }", fields in this order.
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const PendingProbePacket&, const PendingProbePacket&) = default;
};

// Why from_text refused a text. The message is one of the fixed texts of
// from_text; the device's text API logs it and keeps the previous record.
struct AddressInfoParseError {
  std::string message;

  // AddressInfoParseError { message: "..." }
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const AddressInfoParseError&, const AddressInfoParseError&) = default;
};

struct PeerAddressInfo {
  OptionalTime last_update;  // last change of an address or a choice
  AddressType recommended_use_addr = AddressType::None;
  AddressType detected_use_addr = AddressType::None;  // what a probe last proved
  OptionalTime last_detection;  // when detected_use_addr last changed
  // The three addresses. Despite the names, each may hold an IPv6 address.
  // An address's update time is when it changed or when the control plane
  // made it the recommendation (fallback_connectivity::update_addressinfo).
  std::optional<common::SocketAddress> lan_addr_v4;
  OptionalTime last_lan_addr_v4_update;
  std::optional<common::SocketAddress> public_addr_v4;  // NAT-mapped
  OptionalTime last_public_addr_v4_update;
  std::optional<common::SocketAddress> relay_addr_v4;  // relayed address on a TURN server
  OptionalTime last_relay_addr_v4_update;
  PathType chosen_path = PathType::None;  // the path chosen for this peer
  std::optional<common::SocketAddress> return_address;  // source of the last authenticated packet
  PathType return_path = PathType::None;
  OptionalTime last_return_update;
  bool probing = false;                     // an echo probe run is in progress
  bool stop_sending_echo_requests = false;  // no more requests in the current run
  uint32_t current_sequence_id = 0;
  std::vector<PendingProbePacket> pending_probe_packets;  // sent, not yet answered or expired
  ProtocolVersion client_version;
  bool open_public_port = false;  // the peer's public port takes unsolicited packets
  // Handshake initiations sent to the peer since it was last heard from
  // (fallback_connectivity::note_initiation). Local bookkeeping like the
  // probe state; neither the text form nor the debug form carries it.
  uint32_t unanswered_initiations = 0;
  // When the last echo probe run sent its first request (the peer tick
  // starts one at most every kEchoValidityMsec). Local like the above.
  OptionalTime last_probe_run;
  // A probe proved the direct way (the peer's LAN or public address from our
  // own socket) since the return address was last forgotten, as on a change
  // of the network (fallback_connectivity::record_echo_success,
  // forget_return_address): a direct way that worked and then no longer
  // answers is lost (below); one that never worked is not. Local like the
  // above.
  bool direct_worked = false;
  // The direct way was lost without a word from the control plane: it went
  // silent (fallback_connectivity::note_initiation), or, having worked, it did
  // not answer a probe run that found the relay (record_echo_success). While the
  // peer is relayed since, the direct way is checked again now and then
  // (fallback_connectivity::take_direct_check), and the peer's datagrams from
  // its own address do not make it the way to send by
  // (fallback_connectivity::set_return_address); when the next check is due
  // and how long the wait before it was. Local like the above.
  bool direct_way_lost = false;
  OptionalTime next_direct_check;
  common::Millis direct_check_wait{0};
  // The control plane's last record recommended the relay: that is its call,
  // so no direct way is found lost (and checked) until a record of its that
  // does not (fallback_connectivity::update_addressinfo). Local like the above.
  bool relay_advised = false;

  // A fresh record: last_update = now, each present address with its update time
  // = now (absent otherwise), no detection time, no return address (path None),
  // not probing, stop_sending_echo_requests true, sequence 0, no pending probes.
  // Such a record is merged into an endpoint's record by the address fallback, so
  // the local fields there survive an update from the control plane.
  [[nodiscard]] static PeerAddressInfo create(std::optional<common::SocketAddress> lan,
                                              std::optional<common::SocketAddress> public_addr,
                                              std::optional<common::SocketAddress> relay,
                                              AddressType recommended, AddressType detected,
                                              PathType chosen_path, ProtocolVersion client_version,
                                              bool open_public_port, common::WallTime now);

  // The eight fields joined by "," (no spaces, no line end):
  //   version,open_public_port,lan,public,relay,recommended,detected,chosen_path
  // e.g. "3.9.2,true,192.168.1.20:51820,203.0.113.5:40000,None,lan,none,direct".
  // An absent address is "None"; an IPv6 one is written in brackets (RFC 5952,
  // "%scope" inside the brackets when the scope is not zero). Never fails.
  [[nodiscard]] std::string to_text() const;
  // The same text appended to `out`, without temporaries.
  void append_text(std::string& out) const;

  // Reads the text form into a fresh record (as create, with `now`). White space
  // (the Unicode White_Space set) is removed anywhere in the text first. Error
  // messages, for the first failing step:
  //   "Wrong number of elements. Expected 8 but got N"   (the empty text has 1)
  //   "Invalid version"
  //   "Invalid open_public_port value"                   ("true"/"false" exactly)
  //   "Invalid lan address" / "Invalid public address" / "Invalid relay address"
  //                                                      ("none" in any case is absent)
  //   "Invalid recommended address choice"
  //   "Invalid detected address choice " + the field
  //   "Invalid chosen path " + the field
  // Never fails in any other way, whatever the input.
  [[nodiscard]] static common::Result<PeerAddressInfo, AddressInfoParseError> from_text(
      std::string_view text, common::WallTime now);

  // "PeerAddressInfo { last_update: Some(2023-11-14T22:13:20Z), ... }", the twenty
  // fields from last_update to open_public_port in declaration order; for the debug
  // logs of the address fallback and the peer tick.
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const PeerAddressInfo&, const PeerAddressInfo&) = default;
};

}  // namespace glenwick::noise

template <>
struct fmt::formatter<glenwick::noise::AddressType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(glenwick::noise::AddressType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(glenwick::noise::address_type_debug(t), ctx);
  }
};

template <>
struct fmt::formatter<glenwick::noise::PathType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(glenwick::noise::PathType p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(glenwick::noise::path_type_debug(p), ctx);
  }
};

// Debug forms, formatted only when a log line is actually written.
template <>
struct fmt::formatter<glenwick::noise::PendingProbePacket> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::noise::PendingProbePacket& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.debug_text(), ctx);
  }
};

template <>
struct fmt::formatter<glenwick::noise::PeerAddressInfo> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::noise::PeerAddressInfo& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.debug_text(), ctx);
  }
};

template <>
struct fmt::formatter<glenwick::noise::AddressInfoParseError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::noise::AddressInfoParseError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug_text(), ctx);
  }
};
