#pragma once
// The message bodies that the initiation-writer frame chooses between. Each
// runs with the handshake lock held (the frame's), writes its message into dst
// and returns it, and on success leaves a new InitSent in handshake.state (the
// old state moved to previous). Engine-internal.

#include <cstdint>
#include <span>

#include "common/result.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {
class Tunn;
}

namespace glenwick::noise::detail {

// The classic 148-byte initiation.
[[nodiscard]] common::Result<std::span<uint8_t>, TunnelError> write_classic_initiation(
    Tunn& tunnel, Handshake& handshake, std::span<uint8_t> dst);

// The post-quantum initiation (pq35 or post35 by the peer's version).
[[nodiscard]] common::Result<std::span<uint8_t>, TunnelError> write_pq_initiation(
    Tunn& tunnel, Handshake& handshake, CpaKem cpa_kem, std::span<uint8_t> dst);

}  // namespace glenwick::noise::detail
