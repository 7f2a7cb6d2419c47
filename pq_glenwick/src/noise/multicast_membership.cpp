#include "pq_glenwick/src/noise/handshake.h"

namespace glenwick::noise::handshake {

// The signed key-rotation message comes with the certificate signatures; until
// then there is nothing to send ahead of an initiation.
TunnResult format_multicast_membership(Tunn&, HandshakeMethod, std::span<uint8_t, 212>) {
  return TunnResult::Done{};
}

}  // namespace glenwick::noise::handshake
