/*
 * Turns the device's line-based status text into a map of peers. get_minimal_interface_peers walks
 * the lines once and gathers one peer's values in a Section; the next public_key= or errno= line
 * hands it to emit, which checks it, converts the keys and stores the record before a fresh
 * Section starts. Bad input costs a field or a section, not the whole read. redact_status_secrets
 * makes a separate copy for the debug log, so parsing still sees the real values.
 */
#include "daemon/src/vpn/interface_peers.h"

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/peer_keys.h"

namespace wendral::vpn {
namespace {

// What one peer section of the status text collected so far.
struct Section {
  std::string public_key;
  std::string cert_key_base64;
  std::optional<glenwick::noise::PeerAddressInfo> addressinfo;
  std::optional<EndpointId> endpoint_id;
  std::vector<netutils::IpNetwork> allowed_ips;
  std::string client_version;
};

// Warn lines about one peer's section, which the status repeats on every
// read: through `lines` (per peer) when given.
template <class... A>
void warn_for(common::log::Throttle* lines, std::string_view peer, fmt::format_string<A...> f,
              A&&... args) {
  if (lines == nullptr) return common::log::warn(kVpnTarget, f, std::forward<A>(args)...);
  common::log::throttled_for(*lines, peer, common::log::Level::Warn, kVpnTarget, f,
                             std::forward<A>(args)...);
}

// Moves strings and lists out of `s`, so the caller must start a new Section afterwards. The id is
// checked first, since it is the map key, then the hex text, then the key; a failure leaves `out`
// untouched.
void emit(Section& s, InterfacePeers& out, common::log::Throttle* lines) {
  if (!s.endpoint_id) {
    warn_for(lines, s.public_key, "Endpoint ID not set");
    return;
  }
  auto hex = check_hex_text(s.public_key);
  if (!hex) {
    common::log::warn(kVpnTarget, "Public key sent by VPN module was invalid");
    return;
  }
  auto key = key::keypair_from_hex(*hex);
  if (!key) {
    common::log::warn(kVpnTarget, "Invalid hex for public key");
    return;
  }
  MinimalInterfacePeer peer;
  peer.endpoint_id = *s.endpoint_id;
  if (!s.cert_key_base64.empty()) peer.cert_public_key = key::decode_base64_key(s.cert_key_base64);
  peer.public_key = std::move(*key);
  if (s.addressinfo) peer.addressinfo = std::move(*s.addressinfo);
  peer.allowed_ips = std::move(s.allowed_ips);
  peer.client_version = std::move(s.client_version);
  out.insert_or_assign(peer.endpoint_id, std::move(peer));
}

}  // namespace

// Spelled out field by field because the key is duplicated through its own clone(). A new member
// has to be added here by hand, or clones carry its default value.
MinimalInterfacePeer MinimalInterfacePeer::clone() const {
  MinimalInterfacePeer out;
  out.endpoint_id = endpoint_id;
  out.cert_public_key = cert_public_key;
  out.public_key = public_key.clone();
  out.addressinfo = addressinfo;
  out.allowed_ips = allowed_ips;
  out.client_version = client_version;
  return out;
}

std::string MinimalInterfacePeer::debug_text() const {
  return fmt::format(
      "MinimalInterfacePeer {{ endpoint_id: {}, cert_public_key: {}, public_key: {}, addressinfo: "
      "{}, allowed_ips: {}, client_version: {} }}",
      endpoint_id.debug_text(),
      cert_public_key ? "Some(" + cert_public_key->fmt() + ")" : std::string("None"),
      public_key_debug(public_key), addressinfo.debug_text(), subnets_debug(allowed_ips),
      common::debug_quoted(client_version));
}

std::string status_line_value(std::string_view line, std::string_view key) {
  std::string out(line);
  // An empty key would match at every position and erase nothing, so the loop below would never
  // end.
  if (key.empty()) return out;
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
    out.erase(at, key.size());
  }
  return out;
}

std::optional<netutils::IpNetwork> parse_allowed_ip(std::string_view value) {
  const size_t slash = value.find('/');
  std::optional<netutils::IpNetwork> network;
  if (slash != std::string_view::npos && value.find('/', slash + 1) == std::string_view::npos) {
    const std::string_view address_text = value.substr(0, slash);
    auto address = common::IpAddress::parse_v4(address_text);
    if (!address) address = common::IpAddress::parse_v6(address_text);
    const auto prefix = strings::parse_u8(value.substr(slash + 1));
    if (address && prefix) network = netutils::IpNetwork::make(*address, *prefix);
  }
  if (!network) common::log::debug(kVpnTarget, "Invalid allowed ip/cidr format: {}", value);
  return network;
}

std::string redact_status_secrets(std::string_view status) {
  static constexpr std::string_view kSecretKeys[] = {"private_key=", "host_cert_private_key=",
                                                     "preshared_key="};
  std::string out;
  out.reserve(status.size());
  size_t start = 0;
  while (start <= status.size()) {
    const size_t end = std::min(status.find('\n', start), status.size());
    std::string_view line = status.substr(start, end - start);
    for (std::string_view key : kSecretKeys) {
      if (line.starts_with(key)) {
        out.append(key).append(strings::kRedacted);
        // Empties the line so that the shared append below adds nothing after the placeholder;
        // otherwise the secret would follow it into the log.
        line = {};
        break;
      }
    }
    out.append(line);
    if (end == status.size()) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

InterfacePeers get_minimal_interface_peers(std::string_view status, const common::Clock& clock,
                                           common::log::Throttle* lines) {
  // Checked here because arguments are built before debug() is entered; without the test the
  // redacted copy would be made on every read.
  if (common::log::enabled(common::log::Level::Debug, kVpnTarget)) {
    common::log::debug(kVpnTarget, "Get minimal interface peers from interface status:\n{}",
                       redact_status_secrets(status));
  }
  InterfacePeers out;
  Section section;
  size_t start = 0;
  while (start < status.size()) {
    const size_t end = std::min(status.find('\n', start), status.size());
    const std::string_view line = status.substr(start, end - start);
    start = end + 1;
    // "errno=" has six characters and is the shortest key handled below, so blank and shorter
    // lines cannot matter.
    if (line.size() < 6) continue;
    if (line.starts_with("public_key=") || line.starts_with("errno=")) {
      // Values met before the first public_key= line belong to no peer; public_key is still empty
      // then, and they are discarded.
      if (!section.public_key.empty()) emit(section, out, lines);
      section = Section{};
    }
    if (line.starts_with("public_key=")) {
      section.public_key = status_line_value(line, "public_key=");
    } else if (line.starts_with("peer_cert_public_key=")) {
      const std::string value = status_line_value(line, "peer_cert_public_key=");
      if (auto bytes = key::hex_key_to_bytes(value)) {
        section.cert_key_base64 =
            common::base64_encode(std::span<const uint8_t>(bytes->data(), bytes->size()));
      } else {
        common::log::warn(kVpnTarget, "Invalid base64 for public key");
        section.cert_key_base64.clear();
      }
    } else if (line.starts_with("addressinfo=")) {
      auto info = glenwick::noise::PeerAddressInfo::from_text(
          status_line_value(line, "addressinfo="), clock.wall_now());
      if (info) {
        // Taken before `info` is moved away. A line that fails to parse keeps what an earlier one
        // in the section gave.
        section.client_version = info->client_version.to_string();
        section.addressinfo = std::move(*info);
      } else {
        warn_for(lines, section.public_key, "Invalid endpoint from VPN module");
      }
    } else if (line.starts_with("endpoint_id=")) {
      auto id = EndpointId::parse(status_line_value(line, "endpoint_id="));
      if (id) {
        section.endpoint_id = *id;
      } else {
        warn_for(lines, section.public_key, "Invalid endpoint from VPN module");
        // Unlike a bad addressinfo line, this undoes an earlier valid id, so the peer is left out
        // unless a later line of the section supplies one.
        section.endpoint_id.reset();
      }
    } else if (line.starts_with("allowed_ip=")) {
      if (auto network = parse_allowed_ip(status_line_value(line, "allowed_ip="))) {
        section.allowed_ips.push_back(*network);
      }
    }
  }
  return out;
}

}  // namespace wendral::vpn
