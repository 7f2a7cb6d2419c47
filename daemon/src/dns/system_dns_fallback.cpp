/*
 * Gives a host whose DNS-over-HTTPS lookup failed a second chance: it asks system_resolve and
 * stores the addresses as a pin, which system_resolve itself consults first on later calls. An
 * empty answer is not pinned, so a later call tries again.
 */
#include "daemon/src/dns/system_dns_fallback.h"

#include "common/log.h"
#include "daemon/src/dns/system_resolver.h"

namespace wendral::network {

bool fallback_to_system_dns(dns::NameResolutionState& state, std::string_view host,
                            std::string_view purpose, const dns::ResolverContext& ctx) {
  if (!state.use_dns_over_https) return false;
  common::log::warn("quillfern_libwendral::network",
                    "DoH failed to resolve '{}' for {}, falling back to system DNS", host,
                    purpose);
  auto addresses = dns::system_resolve(host, state.address_pins, state.dns_cache, ctx);
  if (addresses.empty()) return false;
  state.address_pins.insert_or_assign(std::string(host), std::move(addresses));
  return true;
}

}  // namespace wendral::network
