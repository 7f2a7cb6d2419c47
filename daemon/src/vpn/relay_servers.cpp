/*
 * Turns the relay servers named by the control service into the map, keyed by socket address, from
 * which the STUN queries take their targets and credentials, resolving each name on the way.
 */
#include "daemon/src/vpn/relay_servers.h"

#include "common/log.h"
#include "daemon/src/dns/host_resolution.h"

namespace wendral::vpn {

StunServerMap resolve_turn_servers(network::ClientSession& session,
                                   const RelayServerMap& relay_servers) {
  StunServerMap out;
  for (const auto& [key, server] : relay_servers) {
    if (!server.credentials) continue;
    const auto addresses = network::resolve_host(session, server.address);
    if (addresses.empty()) {
      common::log::error("quillfern_libwendral::network",
                         "No resolved IPv4 addresses found for TURN server {}", server.address);
      continue;
    }
    const common::SocketAddress socket(common::IpAddress::v4(addresses.front().to_uint()),
                                       server.port);
    // relay_servers is walked in key order, so when two names resolve to one address and port, the
    // credentials of the name that sorts last stay.
    out.insert_or_assign(socket, *server.credentials);
  }
  return out;
}

}  // namespace wendral::vpn
