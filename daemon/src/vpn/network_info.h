#pragma once
// The front end's picture of the mesh as this endpoint sees it: its own
// addresses and relay setting, and per peer the address in use, whether each
// side goes directly or through a relay, the OVL address, the networks the
// peer carries and those it could carry as a fail-over, and its exit-node
// role. Built from the VPN record on the connect thread (under the sessions
// and VPN table locks) and sent to the front end as compact JSON.
//
// The JSON keys come in a fixed order that front ends rely on:
//   {"local":{"hostname","dns_suffix","ovl_ip","local_ip",
//             "public_ip_and_port","relay_protocol","is_exit_node"},
//    "peers":[{"name","endpoint","remote_connection","local_connection",
//              "ovl_address","subnets","failovers","is_exit_node",
//              "is_active_exit_node"}, ...]}
// A subnet is {"ip":"100.64.0.9","cidr":32}; an absent address is null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "common/result.h"
#include "common/socket_address.h"
#include "daemon/src/vpn/peer_stats.h"
#include "netutils/src/ip_network.h"

namespace wendral::vpn {

class VPN;

enum class RelayProtocol : uint8_t { None = 0, Udp = 1, Auto = 2 };
enum class ConnectionKind : uint8_t { Direct = 0, Relay = 1 };

// Exactly "udp" -> Udp, exactly "auto" -> Auto, anything else -> None.
[[nodiscard]] RelayProtocol relay_protocol_from_text(std::string_view text);
// "None", "Udp", "Auto" / "Direct", "Relay".
[[nodiscard]] std::string_view relay_protocol_name(RelayProtocol protocol);
[[nodiscard]] std::string_view connection_kind_name(ConnectionKind kind);

struct LocalNetworkInfo {
  std::string hostname;
  std::string dns_suffix;  // every trailing "." removed
  std::optional<common::IpAddress> ovl_ip;
  std::optional<common::IpAddress> local_ip;
  std::optional<common::SocketAddress> public_ip_and_port;
  RelayProtocol relay_protocol = RelayProtocol::None;
  bool is_exit_node = false;
};

struct PeerNetworkInfo {
  std::string name;
  std::string endpoint;  // the recommended socket address; empty when none
  ConnectionKind remote_connection = ConnectionKind::Direct;
  ConnectionKind local_connection = ConnectionKind::Direct;
  netutils::Subnet ovl_address;  // 0.0.0.0/32 when the peer has none
  std::vector<netutils::Subnet> subnets;
  std::vector<netutils::Subnet> failovers;
  bool is_exit_node = false;
  bool is_active_exit_node = false;
};

struct NetworkInfo {
  LocalNetworkInfo local;
  std::vector<PeerNetworkInfo> peers;  // sorted by peer_name_less
};

// The OVL network of a peer when it has none.
[[nodiscard]] netutils::Subnet no_ovl_address();

// Name order of the peers: lower-cased with full Unicode lower-casing, then
// byte by byte (a prefix first). Used with a stable sort, so names equal
// after lower-casing keep the order the statistics gave them.
[[nodiscard]] bool peer_name_less(const std::string& a, const std::string& b);

// The local part from the record.
[[nodiscard]] LocalNetworkInfo collate_local_network_info(const VPN& vpn);
// One peer of the record's statistics.
[[nodiscard]] PeerNetworkInfo collate_peer_network_info(const VPN& vpn, const PeerStats& stats);

// The compact JSON form (above). Fails only on a text that is not UTF-8.
[[nodiscard]] common::Result<std::string> network_info_json(const NetworkInfo& info);

}  // namespace wendral::vpn
