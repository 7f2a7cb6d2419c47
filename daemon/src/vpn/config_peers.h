#pragma once
// The configuration document's peers turned into ConfigPeer records: each
// usable entry of endpoints[0].config.peers, with its address record, its
// allowed networks and its keys (from the document, the peer key cache or the
// control service), and the exit-node peers among them.
//
// Outside data is held to what it may do here: a peer's vpn_ip_address names
// cache files and goes into a query, so it is used only when it is a whole IP
// address text (else Error "Refusing peer {name}: vpn_ip_address {text} is
// not an IP address" and the entry is skipped); a display name loses line
// breaks and NUL ("_" instead), since it ends up in device-API bodies; an
// allowed network with a prefix longer than its family's width is left out
// ("Invalid IP " line), and a bare address is a host network.
//
// Runs on the thread that holds the session (and, in the tick, the VPN
// record); blocks on key fetches. Log target "quillfern_libwendral::config".

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/src/control/client_session.h"
#include "daemon/src/exception.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/session_fields.h"
#include "pq_glenwick/src/noise/peer_address_info.h"

namespace wendral::vpn {

// The VPN record's exit-node fields that reading the peers uses.
struct ExitNodeState {
  std::vector<EndpointId> exit_node_peers;  // replaced by every read
  bool this_endpoint_is_exit_node = false;  // read
  // Both cleared when the exit-node list changes (length or order).
  std::optional<EndpointId> unresponsive_exit_node;
  std::optional<EndpointId> aliveness_polled_exit_node;
};

// The new configured peers (a new map; empty when the document has none).
// `previous` gives the state carried over per EndpointId.
[[nodiscard]] ConfigPeers get_peers_from_config(const nlohmann::json& config,
                                                const SessionRef& session,
                                                const ConfigPeers& previous,
                                                ExitNodeState& exit_nodes);

// The address record of one peer entry, or none when it has no client_version
// text.
[[nodiscard]] std::optional<glenwick::noise::PeerAddressInfo> peer_json_addr(
    const nlohmann::json& peer, common::WallTime now);

// A display text with LF, CR and NUL replaced by "_".
[[nodiscard]] std::string display_name(std::string_view text);

// A document may ask for at most this many routed networks: the exit-node
// exclusions plus the networks peers route besides their own address. Each
// becomes routes on the host, and one exclusion splits the exit routes into
// up to 32 prefixes.
inline constexpr size_t kMaxRoutedNetworks = 2048;

// How many routed networks the document asks for (entries of the lists, as
// written).
[[nodiscard]] size_t routed_network_count(const nlohmann::json& config);

// network::get_config, then a document asking for more than
// kMaxRoutedNetworks is refused: Error "Configuration refused: it asks for
// {n} routed networks, more than {limit}" and an InvalidServerResponse
// exception with that text. The fetch of the VPN start and of the tick.
[[nodiscard]] ExResult<nlohmann::json> fetch_config_checked(network::ClientSession& client);

}  // namespace wendral::vpn
