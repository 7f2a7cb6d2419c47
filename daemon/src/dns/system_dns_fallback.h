#pragma once
// After a failed DNS-over-HTTPS lookup: resolve the host through the host's own
// resolver and pin the answer for the rest of the session, so later lookups of
// the host need no DNS at all.
//
// Runs on the thread that holds the session record; no locks of its own.

#include <string_view>

#include "daemon/src/dns/resolver_settings.h"

namespace wendral::network {

// `purpose` names the caller in the log line ("connection freshness check",
// "IP change check"). Returns true when the host was pinned. With DNS-over-HTTPS
// switched off it does nothing and returns false.
[[nodiscard]] bool fallback_to_system_dns(dns::NameResolutionState& state, std::string_view host,
                                          std::string_view purpose,
                                          const dns::ResolverContext& ctx);

}  // namespace wendral::network
