#pragma once
// Public address discovery: the tick has the tunnel send STUN binding
// requests to relay servers (chosen a few at a time so that every server is
// asked now and then), and reads back the public address the tunnel learnt.
//
// WENDRAL_STUN picks the mode on every query: a socket address fixes the
// public address, "local" (or a control service at http://127.0.0.1:8000)
// takes the LAN address, anything else asks STUN servers.
//
// Runs on the connect thread inside the tick. Log targets
// "quillfern_libwendral::vpn" and "quillfern_libwendral::stun".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.h"
#include "common/socket_address.h"
#include "daemon/src/vpn/relay_servers.h"
#include "daemon/src/vpn/session_fields.h"

namespace wendral::vpn {

inline constexpr std::string_view kStunTarget = "quillfern_libwendral::stun";
// Spacing of the STUN queries.
inline constexpr common::Nanos kStunQueryInterval = common::Millis(3333);

// The servers the next query asks, by the state's one-shot flags: all of them
// (ask_all), three (ask_three), else one not asked on the last two queries.
// Random choices are reservoir samples in the map's order. Updates the flags
// and the recent list.
[[nodiscard]] std::vector<common::SocketAddress> choose_stun_servers(StunQueryState& state,
                                                                     const StunServerMap& servers,
                                                                     common::RandomSource& random);

// The "set=1" body that asks the chosen servers: per server its username,
// password and address lines. A server whose username or password holds LF,
// CR or NUL is left out after an Error line (it would add lines to the body).
[[nodiscard]] std::string stun_request_body(const std::vector<common::SocketAddress>& chosen,
                                            const StunServerMap& servers);

// The read-back of the tunnel's status text: the new public address when it
// differs from `last` (a port change alone does not count while a relay is
// required), else none. "public_port" missing, unparseable or 0 falls back to
// the last port, then "listen_port", then `listen_port`.
[[nodiscard]] std::optional<common::SocketAddress> read_back_public_address(
    std::string_view status, const std::optional<common::SocketAddress>& last,
    uint16_t listen_port, bool relay_required);

// True for the local development control service (plain HTTP to the loopback
// host on port 8000).
[[nodiscard]] bool is_local_development_server(std::string_view url);

}  // namespace wendral::vpn
