#pragma once
// Host names the operator pins to IPv4 addresses for a session's requests
// (WENDRAL_RESOLVE="name:address,name:address").

#include <string_view>

#include "common/result.h"
#include "daemon/src/dns/name_cache.h"

namespace wendral::network {

// "localhost" -> 127.0.0.1, then one entry per piece of `text` (split at ",",
// empty pieces passed over; each piece at ":" into exactly a name and an
// address, white space removed from both). A later name replaces an earlier
// one. A malformed piece refuses the whole text, so that a typo cannot leave a
// name to DNS unnoticed; the error names the first such piece and why: it is
// no name and address, it names "localhost", or its address is no dotted IPv4
// address.
[[nodiscard]] common::Result<dns::AddressPins> parse_pinned_addresses(std::string_view text);

}  // namespace wendral::network
