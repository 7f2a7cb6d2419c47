/*
 * Finds a host's IPv4 addresses for a session and reads socket-address texts. resolve_host goes
 * through doh_lookup_ips and reports the outcome to the breaker itself, since that function does
 * not touch it. When this yields no address, the system resolver gets the same pins and cache.
 */
#include "daemon/src/dns/host_resolution.h"

#include <string>

#include "common/log.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/dns/doh.h"
#include "daemon/src/dns/system_resolver.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::network {
std::vector<dns::Ipv4> resolve_host(ClientSession& session, std::string_view host) {
  dns::NameResolutionState& state = session.name_resolution;
  const dns::ResolverContext ctx = session.resolver_context();
  // The setting is tested first because is_open can change the breaker: it ends an expired
  // cooldown.
  if (state.use_dns_over_https && !state.doh_circuit_breaker.is_open(ctx.clock.wall_now())) {
    auto found = dns::doh_lookup_ips(ctx.settings.primary_doh, host, state.address_pins,
                                     state.dns_cache, ctx);
    if (found.empty()) {
      common::log::warn(kDnsTarget,
                        "Primary DoH server failed for '{}', trying secondary (Cloudflare)", host);
      found = dns::doh_lookup_ips(ctx.settings.secondary_doh, host, state.address_pins,
                                  state.dns_cache, ctx);
    }
    if (!found.empty()) {
      state.doh_circuit_breaker.reset();
      return found;
    }
    state.doh_circuit_breaker.record_failure(ctx.clock.wall_now());
  }
  // Also reached when the breaker was open and DoH was not tried at all.
  if (state.use_dns_over_https) {
    common::log::warn(kNetworkTarget, "DoH failed to resolve '{}', falling back to system DNS",
                      host);
  }
  return dns::system_resolve(host, state.address_pins, state.dns_cache, ctx);
}

std::vector<dns::Ipv4> resolve_control_service_address(ClientSession& session) {
  const auto origin = origin_of(session.vpn_server);
  if (!origin) {
    common::log::error(kNetworkTarget, "Could not parse the control service address: {}",
                       "not an absolute URL with a host");
    return {};
  }
  // Only the URL's host is resolved; its port plays no part here.
  return resolve_host(session, origin->host);
}

std::optional<common::SocketAddress> socket_addr_from_str(std::string_view text) {
  common::log::debug(kNetworkTarget, "Getting socket address from addr '{}'", text);
  // Works on a copy, since the view's text must not be changed.
  std::string colons(text);
  for (char& c : colons) {
    if (c == '/') c = ':';
  }
  return common::SocketAddress::parse(colons);
}

}  // namespace wendral::network
