/*
 * Builds peer address records and converts them to and from a comma-separated text, with separate
 * debug forms for logs. append_text and from_text are mirror images: the order in which one writes
 * the fields is the order of the indices the other reads, so a change to either needs the same
 * change in its counterpart. from_text splits, validates field by field and hands the values to
 * create, which stamps the times. Enum names come from tables shared by the writing and the
 * parsing side.
 */
#include "pq_glenwick/src/noise/peer_address_info.h"

#include <array>

#include "common/debug_text.h"
#include "common/unicode.h"
#include "common/utc_time.h"

namespace glenwick::noise {
namespace {

// Indexed by the enum's numeric value, as are the three tables below, so entries must stay in enum
// order. The parsers turn an index back into an enum value, so a reordered table would change what
// both directions mean.
constexpr std::array<std::string_view, 4> kAddressTypeText = {"none", "lan", "public", "relay"};
constexpr std::array<std::string_view, 4> kAddressTypeDebug = {"None", "Lan", "Public", "Relay"};
constexpr std::array<std::string_view, 3> kPathTypeText = {"none", "direct", "udprelay"};
constexpr std::array<std::string_view, 3> kPathTypeDebug = {"None", "Direct", "UdpRelay"};

// The record's text form has exactly this many comma-separated fields.
constexpr size_t kFieldCount = 8;

// A present time of zero still prints inside Some(...), which keeps it distinct from an absent
// one.
std::string time_debug(const OptionalTime& t) {
  return t ? fmt::format("Some({})", common::format_utc(*t)) : std::string("None");
}

// Folds only A to Z; other bytes must match exactly, whatever the locale. The length test first
// keeps b[i] in range.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An address field: "none" in any case is absent; anything else must be a socket
// address. Outer optional empty means the field is invalid.
std::optional<std::optional<common::SocketAddress>> parse_address_field(std::string_view field) {
  // The typed empty value yields an engaged outer optional holding an empty inner one, meaning
  // valid but absent. Returning std::nullopt here would report the field as invalid.
  if (ascii_equal_ignoring_case(field, "none")) return std::optional<common::SocketAddress>{};
  auto parsed = common::SocketAddress::parse(field);
  if (!parsed) return std::nullopt;
  return std::optional<common::SocketAddress>(*parsed);
}

common::Unexpected<AddressInfoParseError> parse_error(std::string message) {
  return common::fail(AddressInfoParseError{std::move(message)});
}

}  // namespace

// The enum's underlying uint8_t can hold values past the table, so an index of 4 or more falls
// back to "none" instead of reading out of range.
std::string_view address_type_text(AddressType t) {
  const auto i = static_cast<size_t>(t);
  return i < kAddressTypeText.size() ? kAddressTypeText[i] : "none";
}

std::string_view address_type_debug(AddressType t) {
  const auto i = static_cast<size_t>(t);
  return i < kAddressTypeDebug.size() ? kAddressTypeDebug[i] : "None";
}

// The position of the match is the enum value: "public" is found at index 2, which is
// AddressType::Public. An unknown name gives no value, not None.
std::optional<AddressType> parse_address_type(std::string_view text) {
  for (size_t i = 0; i < kAddressTypeText.size(); ++i) {
    if (text == kAddressTypeText[i]) return static_cast<AddressType>(i);
  }
  return std::nullopt;
}

std::string_view path_type_text(PathType p) {
  const auto i = static_cast<size_t>(p);
  return i < kPathTypeText.size() ? kPathTypeText[i] : "none";
}

std::string_view path_type_debug(PathType p) {
  const auto i = static_cast<size_t>(p);
  return i < kPathTypeDebug.size() ? kPathTypeDebug[i] : "None";
}

// The empty string matches no entry, so an empty field is refused and not read as "none".
std::optional<PathType> parse_path_type(std::string_view text) {
  for (size_t i = 0; i < kPathTypeText.size(); ++i) {
    if (text == kPathTypeText[i]) return static_cast<PathType>(i);
  }
  return std::nullopt;
}

// The enum fields go through the formatters in the header, so they print as debug names such as
// "Direct", not the text-form "direct". Doubled braces come out as single ones.
std::string PendingProbePacket::debug_text() const {
  return fmt::format(
      "PendingProbePacket {{ sequence_id: {}, packet_id: {}, sent_micros: {}, path: {}, "
      "address: {}, address_type: {}, validity_msec: {} }}",
      sequence_id, packet_id, sent_micros, path, address, address_type, validity_msec);
}

std::string AddressInfoParseError::debug_text() const {
  // The message can contain a field taken from the input text, so it is quoted through
  // debug_quoted.
  return fmt::format("AddressInfoParseError {{ message: {} }}", common::debug_quoted(message));
}

// Fields not assigned here keep their member defaults.
PeerAddressInfo PeerAddressInfo::create(std::optional<common::SocketAddress> lan,
                                        std::optional<common::SocketAddress> public_addr,
                                        std::optional<common::SocketAddress> relay,
                                        AddressType recommended, AddressType detected,
                                        PathType chosen_path, ProtocolVersion client_version,
                                        bool open_public_port, common::WallTime now) {
  PeerAddressInfo r;
  r.last_update = now;
  r.recommended_use_addr = recommended;
  r.detected_use_addr = detected;
  r.lan_addr_v4 = lan;
  // Only a present address gets an update time; an absent one leaves its time empty.
  if (lan) r.last_lan_addr_v4_update = now;
  r.public_addr_v4 = public_addr;
  if (public_addr) r.last_public_addr_v4_update = now;
  r.relay_addr_v4 = relay;
  if (relay) r.last_relay_addr_v4_update = now;
  r.chosen_path = chosen_path;
  // The member's default is false, so this has to be set explicitly.
  r.stop_sending_echo_requests = true;
  r.client_version = client_version;
  r.open_public_port = open_public_port;
  return r;
}

std::string PeerAddressInfo::to_text() const {
  std::string out;
  append_text(out);
  return out;
}

// Appends without clearing, so text already in out stays in front.
void PeerAddressInfo::append_text(std::string& out) const {
  client_version.append_to(out);
  // Carries the comma after the version as well as the one after the flag.
  out += open_public_port ? ",true," : ",false,";
  for (const auto* address : {&lan_addr_v4, &public_addr_v4, &relay_addr_v4}) {
    if (*address) {
      (*address)->append_to(out);
    } else {
      // Capitalised, unlike the "none" of the choice fields; it reads back because
      // parse_address_field ignores case.
      out += "None";
    }
    out += ',';
  }
  out += address_type_text(recommended_use_addr);
  out += ',';
  out += address_type_text(detected_use_addr);
  out += ',';
  // No comma follows the last field: a trailing one would make from_text count nine fields.
  out += path_type_text(chosen_path);
}

common::Result<PeerAddressInfo, AddressInfoParseError> PeerAddressInfo::from_text(
    std::string_view text, common::WallTime now) {
  // The fields below are views into this string, so it must live, unmodified, until parsing ends.
  const std::string compact = common::strip_white_space(text);

  std::vector<std::string_view> fields;
  const std::string_view rest = compact;
  size_t pos = 0;
  // The piece after the last comma is pushed too, even when empty: "a,b," gives three fields, the
  // last one empty. In that case pos equals the length, which find and substr both accept.
  while (true) {
    const size_t comma = rest.find(',', pos);
    if (comma == std::string_view::npos) {
      fields.push_back(rest.substr(pos));
      break;
    }
    fields.push_back(rest.substr(pos, comma - pos));
    pos = comma + 1;
  }
  // Checked before any indexing, so fields[0] to fields[7] exist below.
  if (fields.size() != kFieldCount) {
    return parse_error(
        fmt::format("Wrong number of elements. Expected {} but got {}", kFieldCount, fields.size()));
  }

  // Fields are checked from left to right and the first bad one returns, so a text with several
  // errors reports just the leftmost.
  const auto version = version::parse_version(fields[0]);
  if (!version) return parse_error("Invalid version");

  bool open_public_port;
  if (fields[1] == "true") {
    open_public_port = true;
  } else if (fields[1] == "false") {
    open_public_port = false;
  } else {
    return parse_error("Invalid open_public_port value");
  }

  // The test looks at the outer optional, so an absent address passes; *lan is then the inner
  // optional that create takes.
  const auto lan = parse_address_field(fields[2]);
  if (!lan) return parse_error("Invalid lan address");
  const auto public_addr = parse_address_field(fields[3]);
  if (!public_addr) return parse_error("Invalid public address");
  const auto relay = parse_address_field(fields[4]);
  if (!relay) return parse_error("Invalid relay address");

  const auto recommended = parse_address_type(fields[5]);
  if (!recommended) return parse_error("Invalid recommended address choice");
  const auto detected = parse_address_type(fields[6]);
  // The field is quoted as it stands after white space removal: "wi fi" is reported as "wifi".
  if (!detected) return parse_error(fmt::format("Invalid detected address choice {}", fields[6]));
  const auto chosen_path = parse_path_type(fields[7]);
  if (!chosen_path) return parse_error(fmt::format("Invalid chosen path {}", fields[7]));

  // The text carries no times, so the update times of the new record come from now, not from the
  // sender.
  return create(*lan, *public_addr, *relay, *recommended, *detected, *chosen_path, *version,
                open_public_port, now);
}

// Members declared after open_public_port are not printed, so two records that compare unequal can
// give the same debug text.
std::string PeerAddressInfo::debug_text() const {
  std::string pending = "[";
  // The separator goes before each element but the first, so an empty list prints as "[]".
  for (size_t i = 0; i < pending_probe_packets.size(); ++i) {
    if (i != 0) pending += ", ";
    pending += pending_probe_packets[i].debug_text();
  }
  pending += "]";
  // Arguments are matched to placeholders by position; a field added to the format needs its
  // argument at the same place.
  return fmt::format(
      "PeerAddressInfo {{ last_update: {}, recommended_use_addr: {}, detected_use_addr: {}, "
      "last_detection: {}, lan_addr_v4: {}, last_lan_addr_v4_update: {}, public_addr_v4: {}, "
      "last_public_addr_v4_update: {}, relay_addr_v4: {}, last_relay_addr_v4_update: {}, "
      "chosen_path: {}, return_address: {}, return_path: {}, last_return_update: {}, "
      "probing: {}, stop_sending_echo_requests: {}, current_sequence_id: {}, "
      "pending_probe_packets: {}, client_version: {}, open_public_port: {} }}",
      time_debug(last_update), recommended_use_addr, detected_use_addr, time_debug(last_detection),
      common::debug_optional(lan_addr_v4), time_debug(last_lan_addr_v4_update),
      common::debug_optional(public_addr_v4), time_debug(last_public_addr_v4_update),
      common::debug_optional(relay_addr_v4), time_debug(last_relay_addr_v4_update), chosen_path,
      common::debug_optional(return_address), return_path, time_debug(last_return_update), probing,
      stop_sending_echo_requests, current_sequence_id, pending, client_version, open_public_port);
}

}  // namespace glenwick::noise
