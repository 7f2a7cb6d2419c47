/*
 * Builds a snapshot of the mesh from the VPN record and writes it as JSON. VPN::collate_statistics
 * is the entry: when the peer statistics are valid it fills the local part, derives one entry per
 * statistics record with the help of the configuration and routes, and sorts the entries by name.
 * network_info_json then turns the finished snapshot into text without touching the record.
 * Collating only reads the VPN, so the caller must keep it from changing meanwhile.
 */
#include "daemon/src/vpn/network_info.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/vpn/vpn.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"

namespace wendral::vpn {

namespace fallback = glenwick::noise::fallback_connectivity;
using glenwick::noise::AddressType;
using glenwick::noise::PathType;

RelayProtocol relay_protocol_from_text(std::string_view text) {
  if (text == "udp") return RelayProtocol::Udp;
  if (text == "auto") return RelayProtocol::Auto;
  return RelayProtocol::None;
}

std::string_view relay_protocol_name(RelayProtocol protocol) {
  switch (protocol) {
    case RelayProtocol::Udp: return "Udp";
    case RelayProtocol::Auto: return "Auto";
    case RelayProtocol::None: break;
  }
  return "None";
}

std::string_view connection_kind_name(ConnectionKind kind) {
  return kind == ConnectionKind::Relay ? "Relay" : "Direct";
}

netutils::Subnet no_ovl_address() {
  return netutils::Subnet::host(common::IpAddress::v4(uint32_t{0}));
}

// "alpha" comes before "Beta", although the byte of "B" (66) is below that of "a" (97).
bool peer_name_less(const std::string& a, const std::string& b) {
  return strings::to_lower(a) < strings::to_lower(b);
}

namespace {

// 100.64.0.0/10: first octet 100, second 64 to 127.
bool in_ovl_range(const netutils::Subnet& subnet) {
  // Tested first because the bytes of an IPv6 address could begin with the same values. Only the
  // address counts below, not the prefix length.
  if (!subnet.is_v4()) return false;
  const auto& b = subnet.address().bytes();
  return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
}

std::string dns_suffix(std::string_view dns) {
  while (!dns.empty() && dns.back() == '.') dns.remove_suffix(1);
  return std::string(dns);
}

}  // namespace

LocalNetworkInfo collate_local_network_info(const VPN& vpn) {
  LocalNetworkInfo local;
  local.hostname = vpn.host_name;
  local.dns_suffix = dns_suffix(vpn.dns);
  if (vpn.interface_address) local.ovl_ip = vpn.interface_address->ip;
  local.local_ip = vpn.lan_ip;
  local.public_ip_and_port = vpn.public_address;
  local.relay_protocol = relay_protocol_from_text(vpn.relay_protocol);
  local.is_exit_node = vpn.exit_nodes.this_endpoint_is_exit_node;
  return local;
}

PeerNetworkInfo collate_peer_network_info(const VPN& vpn, const PeerStats& stats) {
  PeerNetworkInfo peer;
  peer.name = stats.endpoint_name;
  peer.ovl_address = no_ovl_address();

  if (stats.addressinfo) {
    // The enum's number is the argument (None 0, Udp 1, Auto 2), so renumbering RelayProtocol
    // would change what is asked for.
    const auto mode = static_cast<uint8_t>(relay_protocol_from_text(vpn.relay_protocol));
    const fallback::Recommendation r =
        fallback::recommend_address(*stats.addressinfo, stats.endpoint_name, mode);
    if (r.address) peer.endpoint = r.address->to_string();
    // The two sides are judged apart: the address type decides the remote side, the path the local
    // one, so either, both or neither may be Relay. Without addressinfo both stay Direct and
    // endpoint stays empty.
    if (r.address_type == AddressType::Relay) peer.remote_connection = ConnectionKind::Relay;
    if (r.path == PathType::UdpRelay) peer.local_connection = ConnectionKind::Relay;
  }

  if (const auto it = vpn.config_peers.find(stats.endpoint_id); it != vpn.config_peers.end()) {
    const ConfigPeer& configured = it->second;
    const auto& routing = configured.allowed_ips_for_routing;
    for (const auto& subnet : configured.allowed_ips_from_config) {
      if (std::find(routing.begin(), routing.end(), subnet) == routing.end()) {
        peer.failovers.push_back(subnet);
      }
    }
    bool ovl_found = false;
    for (const auto& subnet : routing) {
      peer.subnets.push_back(subnet);
      // The first match in routing order wins, and the network stays in subnets as well.
      if (!ovl_found && in_ovl_range(subnet)) {
        peer.ovl_address = subnet;
        ovl_found = true;
      }
    }
  }

  const auto& exits = vpn.exit_nodes.exit_node_peers;
  peer.is_exit_node = std::find(exits.begin(), exits.end(), stats.endpoint_id) != exits.end();
  const netutils::Subnet default_route;  // 0.0.0.0/0
  if (const auto route = vpn.subnets.routes.find(default_route);
      route != vpn.subnets.routes.end()) {
    // Follows the default route rather than the exit-node list, so a listed peer is inactive while
    // the route goes via another, and without such a route no peer is active.
    peer.is_active_exit_node = route->second.via == stats.endpoint_id;
  }
  return peer;
}

std::optional<NetworkInfo> VPN::collate_statistics() const {
  if (!peer_stats_valid) {
    common::log::debug(kVpnTarget, "VPN::collate_statistics - multipeerstats_valid is false!");
    // No value means the statistics are not valid, unlike a result with an empty peer list, which
    // means they hold no peers.
    return std::nullopt;
  }
  NetworkInfo info;
  info.local = collate_local_network_info(*this);
  info.peers.reserve(peer_stats.size());
  for (const auto& [id, stats] : peer_stats) {
    info.peers.push_back(collate_peer_network_info(*this, stats));
  }
  std::stable_sort(info.peers.begin(), info.peers.end(),
                   [](const PeerNetworkInfo& a, const PeerNetworkInfo& b) {
                     return peer_name_less(a.name, b.name);
                   });
  return info;
}

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json optional_text(const std::optional<T>& value) {
  return value ? Json(value->to_string()) : Json(nullptr);
}

Json subnet_json(const netutils::Subnet& subnet) {
  Json out = Json::object();
  out["ip"] = subnet.address().to_string();
  out["cidr"] = subnet.prefix();
  return out;
}

Json subnets_json(const std::vector<netutils::Subnet>& subnets) {
  Json out = Json::array();
  for (const auto& subnet : subnets) out.push_back(subnet_json(subnet));
  return out;
}

}  // namespace

// Json is the ordered variant, so keys appear in the order they are first assigned; moving an
// assignment here or in subnet_json changes the output.
common::Result<std::string> network_info_json(const NetworkInfo& info) {
  Json local = Json::object();
  local["hostname"] = info.local.hostname;
  local["dns_suffix"] = info.local.dns_suffix;
  local["ovl_ip"] = optional_text(info.local.ovl_ip);
  local["local_ip"] = optional_text(info.local.local_ip);
  local["public_ip_and_port"] = optional_text(info.local.public_ip_and_port);
  local["relay_protocol"] = relay_protocol_name(info.local.relay_protocol);
  local["is_exit_node"] = info.local.is_exit_node;

  Json peers = Json::array();
  for (const auto& p : info.peers) {
    Json peer = Json::object();
    peer["name"] = p.name;
    peer["endpoint"] = p.endpoint;
    peer["remote_connection"] = connection_kind_name(p.remote_connection);
    peer["local_connection"] = connection_kind_name(p.local_connection);
    peer["ovl_address"] = subnet_json(p.ovl_address);
    peer["subnets"] = subnets_json(p.subnets);
    peer["failovers"] = subnets_json(p.failovers);
    peer["is_exit_node"] = p.is_exit_node;
    peer["is_active_exit_node"] = p.is_active_exit_node;
    peers.push_back(std::move(peer));
  }

  Json top = Json::object();
  top["local"] = std::move(local);
  top["peers"] = std::move(peers);
  // dump() throws only for a text that is not UTF-8 (a peer name the device
  // reported as it was configured).
  try {
    return top.dump();
  } catch (const Json::exception& e) {
    return common::fail(e.what());
  }
}

}  // namespace wendral::vpn
