#include "pq_glenwick/src/noise/initiation_body.h"

namespace glenwick::noise::detail {

// The post-quantum formats come with the KEM layer; until then a tunnel that
// would use them reports so instead of sending a classic message the peer did
// not ask for.
common::Result<std::span<uint8_t>, TunnelError> write_pq_initiation(Tunn&, Handshake&, CpaKem,
                                                                    std::span<uint8_t>) {
  return common::fail(TunnelError::PQImplementationIncomplete);
}

}  // namespace glenwick::noise::detail
