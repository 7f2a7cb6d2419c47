#pragma once
// The relay servers the control service names, in the one form the STUN step,
// the relay manager and the host resolution share: their TURN credentials, the
// session's relay server map and the STUN server map made from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/socket_address.h"
#include "daemon/src/control/client_session.h"

namespace wendral::vpn {

// How long credentials stay valid after they were read.
inline constexpr common::Seconds kCredentialsLifetime{28'800};

// TURN credentials of one relay server. The password is a secret: never logged.
struct Credentials {
  std::string username;
  std::string password;
  common::WallTime valid_until{};
  bool operator==(const Credentials&) const = default;
};

// One relay server as the control service names it.
struct StunOrTurnServer {
  std::string address;  // as the control service wrote it: a name or an address
  uint16_t port = 0;
  std::optional<Credentials> credentials;
  bool operator==(const StunOrTurnServer&) const = default;
};

// Keyed by (address text, byte for byte; port).
using RelayServerMap = std::map<std::pair<std::string, uint16_t>, StunOrTurnServer>;
// Resolved relay servers the STUN step may ask.
using StunServerMap = std::map<common::SocketAddress, Credentials>;

// One entry per relay server with credentials whose address resolves
// (network::resolve_host): its first IPv4 address with the server's port,
// mapped to a copy of its credentials; a later server under the same socket
// address replaces an earlier one. A server that does not resolve is left out
// after Error "No resolved IPv4 addresses found for TURN server {address}".
[[nodiscard]] StunServerMap resolve_turn_servers(network::ClientSession& session,
                                                 const RelayServerMap& relay_servers);

}  // namespace wendral::vpn
