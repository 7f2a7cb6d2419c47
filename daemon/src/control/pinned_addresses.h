#pragma once
// Host names the operator pins to IPv4 addresses for a session's requests
// (WENDRAL_RESOLVE="name:address,name:address"). Log target
// "quillfern_libwendral::network".

#include "daemon/src/dns/name_cache.h"
#include "daemon/src/host/env.h"

namespace wendral::network {

// "localhost" -> 127.0.0.1, then one entry per piece of WENDRAL_RESOLVE
// (split at ","; each piece at ":" into exactly a name and an address, white
// space removed from both). A later name replaces an earlier one; a piece
// without two parts, one naming "localhost" and one whose address is no
// dotted IPv4 address is skipped with a warning.
[[nodiscard]] dns::AddressPins pinned_addresses_from_env(const env::Lookup& env = env::process());

}  // namespace wendral::network
