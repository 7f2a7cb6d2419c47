#pragma once
// The running handshake hash h of both handshake formats (classic and
// post-quantum).

#include <array>
#include <cstdint>
#include <span>

#include "pq_glenwick/src/crypto/blake2s.h"

namespace glenwick::noise {

// h := BLAKE2s(h || data)
inline void mix_hash(std::array<uint8_t, 32>& h, std::span<const uint8_t> data) {
  h = crypto::blake2s::hash({h, data});
}

}  // namespace glenwick::noise
