#pragma once
// The session's connection to the control service. Before every request,
// ensure_connection decides whether the session's HTTP client may be reused or
// must be dropped because the service's address may have changed, and builds a
// new client when there is none. The addresses the daemon found become the
// client's fixed name-to-address overrides (the pins always, cached DoH
// replies with DoH on), so the TLS connection goes to the daemon's choice
// while the certificate is still checked against the host name.
//
// Runs on the thread that holds the session; the DoH lookup blocks it. Log
// target "quillfern_libwendral::network".

#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/src/control/client_session.h"
#include "daemon/src/control/http_client.h"
#include "daemon/src/dns/resolver_settings.h"

namespace wendral::network {

// The overrides a client built with DoH off gets: every pinned name with its
// last pinned address, so pins hold whatever the DoH setting.
[[nodiscard]] std::vector<AddressOverride> pin_overrides(const dns::NameResolutionState& state,
                                                         uint16_t port);

// The overrides a client built with DoH on gets, for connections to `port`:
// every pinned address in pin order, then the first A address of every cached
// reply (fresh or not); a later entry for a name replaces an earlier one, so a
// name's last pinned address counts, and a cached address beats a pinned one.
[[nodiscard]] std::vector<AddressOverride> address_overrides(const dns::NameResolutionState& state,
                                                             uint16_t port);

// What a client for the control service gets, for connections to `port`:
// address_overrides with DoH on, pin_overrides with it off.
[[nodiscard]] std::vector<AddressOverride> client_overrides(const dns::NameResolutionState& state,
                                                            uint16_t port);

// Afterwards the session holds a client unless building one failed (logged
// as Error "Failed to create VPN server connection: {error}").
//  - A dotted-decimal IPv4 host, a pinned host, or DoH off: the client is kept.
//  - DoH on, host not cached: the client is dropped; DoH, else the system
//    resolver (which pins what it finds), looks the host up.
//  - DoH on, host cached: DoH looks it up again; success drops the client, and
//    so does a failure after which the system resolver pinned the host.
// The overrides' port is the URL's own, else 80 for http and 443 for https.
void ensure_connection(ClientSession& session, std::string_view url);

}  // namespace wendral::network
