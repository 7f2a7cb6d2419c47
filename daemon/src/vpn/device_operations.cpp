/*
 * Opens NAT mappings and passes the public address, init MTU and allowed IPs on to the device with
 * "set=1" commands through wg_send. The two setters log a failed exchange and return its error,
 * while update_allowed_ips_for_peers drops the outcome and leaves its traces in the VPN record.
 * That method takes its list from peer_allowed_ips, which reads vpn.subnets.routes, so the routes
 * must be settled before it is called.
 */
#include "daemon/src/vpn/device_operations.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/log.h"
#include "common/unique_fd.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/vpn/vpn.h"
#include "pq_glenwick/src/device_unix/system_address.h"

namespace wendral::vpn {

void send_nat_packet(const common::SocketAddress& peer, uint16_t port) {
  common::log::debug(kVpnTarget, "Send NAT packet to {} from port {}", peer, port);
  // UniqueFd closes the socket on each return below. The socket is IPv4 only, matching the
  // wildcard address it binds.
  const common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    common::log::error(kVpnTarget, "Cannot create ipv4 udp datagram socket: {}.",
                       dirpath::system_error_text(errno));
    return;
  }
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const common::SocketAddress local(common::IpAddress::v4(0u), port);
  common::log::debug(kVpnTarget, "From addr = {}", local);
  common::log::debug(kVpnTarget, "to addr = {}", peer);
  sockaddr_storage storage{};
  socklen_t length = glenwick::device_unix::to_system(local, storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    common::log::error(kVpnTarget, "Bind to socket port {} failed, result={}", port,
                       dirpath::system_error_text(errno));
    return;
  }
  common::log::debug(kVpnTarget, "bind ok");
  // The bind is done with the local address, so the same storage now takes the peer's; length is
  // taken anew with it.
  length = glenwick::device_unix::to_system(peer, storage);
  // An empty UDP datagram is valid and sendto returns 0 for it, so only a negative result is a
  // failure.
  if (::sendto(fd.get(), "", 0, 0, reinterpret_cast<const sockaddr*>(&storage), length) < 0) {
    common::log::debug(kVpnTarget, "Failed to send NAT packet to {}: {}", peer,
                       dirpath::system_error_text(errno));
    return;
  }
  common::log::debug(kVpnTarget, "Send ok");
}

ExResult<std::string> set_public_ip(const DeviceClient& client,
                                    const common::SocketAddress& address) {
  auto reply = wg_send(client, "set=1", "public_ip=" + address.to_string());
  if (!reply) {
    common::log::error(kDeviceClientTarget, "Could not set global keep-alive address: {}",
                       reply.error().debug());
  }
  return reply;
}

ExResult<std::string> set_init_mtu(const DeviceClient& client, std::string_view value) {
  common::log::debug(kDeviceClientTarget, "Setting handshake init packet max mtu to {}", value);
  // "1280" gives the body "init_mtu=1280". A refused value never reaches wg_send: its error takes
  // the place of the reply and is logged like a failed exchange.
  const auto body = SetBody().add("init_mtu", value).joined();
  auto reply = body ? wg_send(client, "set=1", *body)
                    : ExResult<std::string>(common::Unexpected<Exception>(body.error()));
  if (!reply) {
    common::log::error(kDeviceClientTarget, "Could not set handshake init packet max mtu: {}",
                       reply.error().debug());
  }
  return reply;
}

std::vector<netutils::IpNetwork> peer_allowed_ips(const VPN& vpn, const ConfigPeer& peer) {
  const auto& configured = peer.allowed_ips_from_config;
  if (vpn.subnets.multi_exposed.empty()) return configured;
  std::vector<netutils::IpNetwork> out;
  if (configured.empty()) return out;
  out.push_back(configured.front());
  for (size_t i = 1; i < configured.size(); ++i) {
    const auto route = vpn.subnets.routes.find(configured[i]);
    if (route == vpn.subnets.routes.end()) {
      common::log::debug(kVpnTarget, "{} is not being routed (but is behind {})", configured[i],
                         peer.name);
    } else if (route->second.via == peer.endpoint_id) {
      out.push_back(configured[i]);
    }
  }
  return out;
}

void update_allowed_ips_for_peers(VPN& vpn, const ConfigPeer& configured,
                                  const MinimalInterfacePeer& device_peer) {
  std::vector<netutils::IpNetwork> wanted = peer_allowed_ips(vpn, configured);
  const auto& current = device_peer.allowed_ips;
  // Order does not count: [A, B] against [B, A] is no change, while [A] against [A, B] already
  // differs in size.
  const bool changed =
      current.size() != wanted.size() ||
      !std::all_of(current.begin(), current.end(), [&](const netutils::IpNetwork& n) {
        return std::find(wanted.begin(), wanted.end(), n) != wanted.end();
      });
  if (changed && device_peer.cert_public_key) {
    common::log::debug(kVpnTarget,
                       "Updating allowed ips for peer {} as a result of allowed IPs or exit node "
                       "config change: {} -> {}",
                       configured.name, subnets_debug(current), subnets_debug(wanted));
    // In the device's text API public_key selects the peer that the following lines apply to, so
    // it comes first. replace_allowed_ips precedes the networks, which then fill an emptied list;
    // an empty wanted list leaves the peer with none.
    SetBody body;
    body.add("public_key", device_peer.public_key.hex_text)
        .add("peer_cert_public_key", device_peer.cert_public_key->as_hex())
        .add("replace_allowed_ips", "true");
    for (const auto& network : wanted) body.add("allowed_ip", network.to_string());
    if (auto text = body.lines()) (void)wg_send(vpn.device_client, "set=1", *text);
  }
  // Both lists are recorded even when nothing was sent. The next call compares with the device's
  // report, not with these records, so a list that did not arrive still shows as a change.
  if (auto entry = vpn.config_peers.find(device_peer.endpoint_id);
      entry != vpn.config_peers.end()) {
    entry->second.allowed_ips_for_routing = std::move(wanted);
    entry->second.allowed_ips_from_config = configured.allowed_ips_from_config;
  }
  if (changed) vpn.routes_update_wanted = true;
}

}  // namespace wendral::vpn
