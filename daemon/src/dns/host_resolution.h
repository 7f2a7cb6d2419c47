#pragma once
// The one policy by which the orchestration finds the IPv4 addresses of a host
// given by name (the control service's host and the telemetry host for the
// routing exclusions, relay and TURN servers for the STUN queries): literal
// IPv4 addresses and pinned hosts answer at once; otherwise DNS-over-HTTPS at
// the primary, then the secondary public resolver, while the session allows it
// and its circuit breaker is closed; then the host's own resolver. Success over
// HTTPS means at least one IPv4 address: a reply with only AAAA or CNAME
// records counts as a failed server. The control-service connection has its
// own resolution (connection.h) and does not come here.
//
// Also the parse of socket-address texts that the control service sends.
//
// Runs on the caller's thread, which holds the session record; no locks. A
// call can block about 15 s per DoH server plus the system resolver's time.
// Log target "quillfern_libwendral::network" (the primary-server warning:
// "quillfern_libwendral::dns"). Nothing here fails: failures give an empty list.

#include <optional>
#include <string_view>
#include <vector>

#include "common/socket_address.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/dns/dns_message.h"

namespace wendral::network {

// The host's IPv4 addresses in the answering source's order (duplicates kept);
// empty when nothing answered. May change the session's breaker and name cache.
[[nodiscard]] std::vector<dns::Ipv4> resolve_host(ClientSession& session, std::string_view host);

// resolve_host for the host of the session's vpn_server URL; empty (with an
// Error line) when the URL does not parse or has no host.
[[nodiscard]] std::vector<dns::Ipv4> resolve_control_service_address(ClientSession& session);

// "192.0.2.1:51820" or "[2001:db8::1]:51820", after every "/" became ":"
// (so "192.0.2.1/51820" reads the same). No names, no missing port, no blanks.
[[nodiscard]] std::optional<common::SocketAddress> socket_addr_from_str(std::string_view text);

}  // namespace wendral::network
