#pragma once
// A relay server's host name to one IPv4 address, through one DNS-over-HTTPS
// server. Called on the connect thread by the relay server choice, which tries
// the primary, then the secondary DoH server, then the system resolver.

#include <optional>
#include <string_view>

#include "daemon/src/dns/name_cache.h"
#include "daemon/src/dns/resolver_settings.h"

namespace wendral::vpn {

// A dotted-quad literal (at most 15 characters) answers itself; a host pinned
// to a non-empty list answers the list's first address; otherwise the first A
// record of a DoH query at `server` (recorded in `cache`). None when the query
// fails or holds no IPv4 address.
[[nodiscard]] std::optional<dns::Ipv4> resolve_relay_host(const dns::DohServer& server,
                                                          std::string_view host,
                                                          dns::DnsCache& cache,
                                                          const dns::AddressPins& pins,
                                                          const dns::ResolverContext& ctx);

}  // namespace wendral::vpn
