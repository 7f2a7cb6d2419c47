#pragma once
// DNS-over-HTTPS (RFC 8484): one query at one server, the lookup that tries the
// primary and then the secondary server behind the session's circuit breaker,
// and the address lookup the host resolution policy builds on. Every reply is
// kept in the session's name cache; a fresh cached reply answers without
// network traffic.
//
// All operations block the calling thread (up to settings.doh_timeout per
// server). They touch only what they are given; the caller holds the session
// record, so nothing here locks.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/dns/dns_message.h"
#include "daemon/src/exception.h"
#include "daemon/src/dns/name_cache.h"
#include "daemon/src/dns/resolver_settings.h"

namespace wendral::dns {

// One query for the A records of `host` at `server`, over HTTPS to the server's
// fixed address with the certificate checked against its TLS name. A fresh
// cache entry for the host is returned as it is; a stale one is removed. Any
// reply, with or without answers, is a success and is cached.
// Failures: DnsClientError (invalid name, connection, TLS, HTTP or DNS error),
// ServerTimeout (nothing within the time limit), kind 0 (no HTTP handle).
[[nodiscard]] ExResult<DnsReply> doh_query(const DohServer& server, std::string_view host,
                                           DnsCache& cache, const ResolverContext& ctx);

// The breaker-guarded lookup: refused while the breaker is open; otherwise the
// primary, then (with a Warn line) the secondary. Both failing counts one
// breaker failure; a success resets the breaker.
[[nodiscard]] ExResult<DnsReply> doh_resolve(NameResolutionState& state, std::string_view host,
                                             const ResolverContext& ctx);

// The IPv4 addresses of `host` from one server: a literal or pinned host
// answers at once; a failed query gives an empty list (the query logged why).
[[nodiscard]] std::vector<Ipv4> doh_lookup_ips(const DohServer& server, std::string_view host,
                                               const AddressPins& pins, DnsCache& cache,
                                               const ResolverContext& ctx);

// RFC 3986 percent-encoding of a query value: everything but the unreserved
// characters becomes %XX (upper-case hex).
[[nodiscard]] std::string percent_encode(std::string_view value);

// RFC 4648 section 5 base64url without padding, as RFC 8484 requires.
[[nodiscard]] std::string base64url_encode(std::span<const uint8_t> bytes);

}  // namespace wendral::dns
