/*
 * Finds one IPv4 address for a relay host, trying the cheapest source first: the text itself, then
 * the pins, and last a DoH query that may fail. Neither a literal nor a pinned host touches the
 * server or the cache.
 */
#include "daemon/src/vpn/relay_host.h"

#include "daemon/src/dns/doh.h"

namespace wendral::vpn {

std::optional<dns::Ipv4> resolve_relay_host(const dns::DohServer& server, std::string_view host,
                                            dns::DnsCache& cache, const dns::AddressPins& pins,
                                            const dns::ResolverContext& ctx) {
  if (host.size() <= 15) {
    if (auto literal = dns::parse_ipv4_literal(host)) return literal;
  }
  if (const auto pinned = pins.find(host); pinned != pins.end() && !pinned->second.empty()) {
    return pinned->second.front();
  }
  auto reply = dns::doh_query(server, host, cache, ctx);
  if (!reply) return std::nullopt;
  const auto addresses = dns::ipv4_answers(*reply);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

}  // namespace wendral::vpn
