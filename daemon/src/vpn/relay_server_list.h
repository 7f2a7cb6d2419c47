#pragma once
// The session's relay server list from the control service
// (GET "/api/client/connection-relays/"), the credentials read from a relay
// entry, the debug forms of both (the password printed as "<redacted>") and
// the pacing of the periodic list refresh. Called on the connect thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/socket_address.h"

#include "common/clock.h"
#include "daemon/src/vpn/relay_backoff.h"
#include "daemon/src/vpn/relay_servers.h"
#include "daemon/src/vpn/session_fields.h"

namespace wendral::vpn {

inline constexpr std::string_view kRelayListPath = "/api/client/connection-relays/";

// The list refresh runs this often after a success; after a failure the period
// grows by kRelayFetchRetryStep up to the success period, then starts again.
inline constexpr common::Millis kRelayFetchPeriod{3'600'000};
inline constexpr common::Millis kRelayFetchRetryStep{300'000};

// The period that follows a fetch: kRelayFetchPeriod after a success; after a
// failure `previous` plus 5 minutes while below an hour, else 5 minutes.
[[nodiscard]] common::Millis next_relay_fetch_interval(common::Millis previous, bool fetched);

// Credentials from the object's string "username" and "password", valid for
// eight hours from now; none (after an Error line naming the missing key)
// otherwise.
[[nodiscard]] std::optional<Credentials> parse_relay_credentials(const nlohmann::json& value,
                                                                 const common::Clock& clock);

// The servers of a relay list reply: elements without a string "address", a
// non-negative integer "port" (its low 16 bits taken) or credentials are
// skipped after their Error line; of two with the same address text and port
// the first stays. None when the reply is not a non-empty array.
[[nodiscard]] std::optional<RelayServerMap> read_relay_server_list(const nlohmann::json& reply,
                                                                   const common::Clock& clock);

// Fetches the list into session.fields.relay_servers. An answered request
// empties the list first and forgets the relay record's failed server; a failed
// request leaves both. True when the reply was a non-empty array.
[[nodiscard]] bool fetch_relay_servers(const SessionRef& session, RelayTable& relays,
                                       uint16_t handle, const common::Clock& clock);

// The relay server candidate among the tunnel's recommendations: the first,
// unless it is the server that failed last; then the second, if any.
[[nodiscard]] std::optional<common::SocketAddress> choose_relay_candidate(
    const std::vector<common::SocketAddress>& recommended,
    const std::optional<common::SocketAddress>& last_failed);

// The listed server for the candidate's address text and port, or, when the
// control service did not list it, that text and port without credentials.
[[nodiscard]] StunOrTurnServer relay_server_for(const common::SocketAddress& candidate,
                                                const RelayServerMap& relay_servers);

// Debug forms; the password is never shown.
[[nodiscard]] std::string debug_text(const Credentials& credentials);
[[nodiscard]] std::string debug_text(const StunOrTurnServer& server);

}  // namespace wendral::vpn
