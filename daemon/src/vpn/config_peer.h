#pragma once
// A peer as the control service's configuration describes it, with the keys
// the daemon fetched and cached for it, and the state the tick carries over
// from one configuration to the next (routing list, poll time, latency).
// Values are owned by the map that holds them; copies are explicit (clone),
// since the public key lives in a wiping key holder.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/vpn/endpoint_id.h"
#include "netutils/src/ip_network.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/noise/peer_address_info.h"

namespace wendral::vpn {

struct ConfigPeer {
  EndpointId endpoint_id;
  std::optional<glenwick::handshakecert::CertPublicKey> cert_public_key;
  common::WallTime last_address_update{};
  key::WgKey public_key;
  std::string pq_public_key;  // path of the cached file holding the peer's KEM key in base64
  glenwick::noise::PeerAddressInfo addressinfo;
  std::vector<netutils::IpNetwork> allowed_ips_from_config;
  std::vector<netutils::IpNetwork> allowed_ips_for_routing;
  std::string client_version;
  uint16_t keepalive = 25;  // seconds
  std::string name;         // display text, without line breaks or NUL
  bool is_exit_node = false;
  common::WallTime poll_last_requested{};
  std::optional<common::Nanos> latest_latency;

  [[nodiscard]] ConfigPeer clone() const;
  // "ConfigPeer { endpoint_id: EndpointId { uuid: ... }, ... }", the fourteen
  // fields in declaration order, each in its debug form.
  [[nodiscard]] std::string debug_text() const;
};

using ConfigPeers = std::map<EndpointId, ConfigPeer>;

// Debug forms shared with the other orchestration types.
// "Subnet { ip: 10.0.0.0, cidr: 8 }"
[[nodiscard]] std::string subnet_debug(const netutils::IpNetwork& network);
// "[Subnet { ... }, ...]"
[[nodiscard]] std::string subnets_debug(const std::vector<netutils::IpNetwork>& networks);
// "1.5ms", "20s", "250ns": the largest unit that keeps a whole part, the
// fraction without trailing zeros.
[[nodiscard]] std::string duration_debug(common::Nanos duration);
// "PublicKey { as_base64: Base64String(\"...\"), as_vec: [..], as_hex:
// HexString(\"...\"), as_25519: PublicKey([..]) }"; for public keys only.
[[nodiscard]] std::string public_key_debug(const key::WgKey& key);

}  // namespace wendral::vpn
