#pragma once
// The relay server list the control service names for a session: fetched at
// session start and by the relay manager, rebuilt from scratch on each reply.
//
// Runs on the thread that holds the session. Log target
// "quillfern_libwendral::connection_relay"; passwords never reach a log line.

#include <optional>

#include <nlohmann/json.hpp>

#include "daemon/src/vpn/relay_servers.h"
#include "daemon/src/vpn/session_fields.h"

namespace wendral::vpn {

inline constexpr std::string_view kRelayServersPath = "/api/client/connection-relays/";

// "username" and "password" of the element, valid for kCredentialsLifetime
// from `now`; none (after Error "No TURN server credentials username" or
// "... password") when either is missing or no text.
[[nodiscard]] std::optional<Credentials> parse_relay_credentials(const nlohmann::json& element,
                                                                 common::WallTime now);

// Signed GET of the relay server list. A failed request leaves the list as
// it was and gives false; a reply replaces it: elements without a text
// "address", a non-negative integer "port" (its low 16 bits) or credentials
// are skipped, and a repeated address and port keeps the first. False also
// for a reply that is no array or an empty one.
[[nodiscard]] bool fetch_relay_servers(network::ClientSession& session, SessionVpnFields& fields);

}  // namespace wendral::vpn
