#pragma once
// The peers the tunnel device reports in its "get=1" status text, as
// MinimalInterfacePeer records keyed by EndpointId, and the helpers the
// status readers share: the per-line value rule and the allowed-network rule.
//
// The status text holds the interface's private key (and a peer's preshared
// key when one is set): it is only ever logged through redact_status_secrets.
//
// Pure functions on the text they are given; any thread. Log target
// "quillfern_libwendral::vpn".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log_throttle.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/vpn/endpoint_id.h"
#include "netutils/src/ip_network.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/noise/peer_address_info.h"

namespace wendral::vpn {

struct MinimalInterfacePeer {
  EndpointId endpoint_id;
  std::optional<glenwick::handshakecert::CertPublicKey> cert_public_key;
  key::WgKey public_key;
  glenwick::noise::PeerAddressInfo addressinfo;  // no addresses when the line was missing
  std::vector<netutils::IpNetwork> allowed_ips;  // in the order of the lines
  std::string client_version;  // "major.minor.patch"; empty without a valid record

  [[nodiscard]] MinimalInterfacePeer clone() const;
  // "MinimalInterfacePeer { endpoint_id: ..., cert_public_key: ..., public_key:
  // ..., addressinfo: ..., allowed_ips: [...], client_version: \"...\" }"
  [[nodiscard]] std::string debug_text() const;
};

using InterfacePeers = std::map<EndpointId, MinimalInterfacePeer>;

// The peers of the status text; a later section with the same id replaces an
// earlier one. A section is closed by the next "public_key=" line or by the
// "errno=" line, so values after the last of them are not emitted. Never
// fails: bad lines and sections are logged and skipped.
// With `lines`, the Warn lines about a peer's section ("Endpoint ID not
// set", "Invalid endpoint from VPN module"), which every read of the status
// repeats, go through it per peer (its public key).
[[nodiscard]] InterfacePeers get_minimal_interface_peers(
    std::string_view status, const common::Clock& clock = common::SystemClock::instance(),
    common::log::Throttle* lines = nullptr);

// The value of a status line: the line with every occurrence of `key` (which
// ends in "=") removed.
[[nodiscard]] std::string status_line_value(std::string_view line, std::string_view key);

// An "allowed_ip=" value: exactly "address/prefix", the address IPv4 or IPv6,
// the prefix a decimal u8 (one optional "+") within the family's width. None
// otherwise, after Debug "Invalid allowed ip/cidr format: {value}".
[[nodiscard]] std::optional<netutils::IpNetwork> parse_allowed_ip(std::string_view value);

// The status text with the values of "private_key=", "host_cert_private_key="
// and "preshared_key=" lines replaced by "<redacted>".
[[nodiscard]] std::string redact_status_secrets(std::string_view status);

}  // namespace wendral::vpn
