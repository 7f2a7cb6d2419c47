#pragma once
// The handshake fuzz targets (fuzz_<kind>.cpp): two tunnels that are each
// other's peer, made from fixed seeds, and one valid message of the target's
// kind made once per process (with everything it needs: the initiator's
// pending state, the answer it got). Each input damages that message and
// feeds it through the real receive path (the receiving end's device-wide
// rate limiter, then its tunnel), on fresh tunnels, and checks what must hold:
//   - a message whose authenticated bytes changed is refused (any change of
//     the type, of everything between the sender index and mac1, or of mac1
//     itself when it was not recomputed);
//   - otherwise it is accepted and answered exactly as the valid message
//     was, save the index a changed sender field names: the two ends derived
//     the keys of the valid run, which completed end to end;
//   - a refused message leaves nothing behind: the valid message is still
//     accepted after it (when the input asks for that check).
// A cookie reply, all of it authenticated, must also key the mac2 of the
// next initiation so that a loaded responder answers it, and only then.
//
// Input: [1] flags (bit 0: recompute mac1 after patching, so that the bytes
// reach the decryption; bit 1: deliver the valid message after a refused
// one), then patches (fuzz_input.h).

#include <cstddef>
#include <cstdint>

#include "pq_glenwick/tests/tunnel_pair.h"

namespace handshake_fuzz {

enum class Kind : uint8_t {
  ClassicInitiation,
  ClassicResponse,
  Pq35Initiation,
  Pq35Response,
  Post35Initiation,
  Post35Response,
  CookieReply,
};

int run(Kind kind, const uint8_t* data, size_t size);

// Gives both ends of the pair fresh tunnels and device limiters, made from
// the same draws every time (the pair's random source restarts at `seed`).
// b's limiter takes `b_limit` handshake messages before it asks for cookies.
void reopen_tunnels(glenwick::noise::testing::TunnelPair& pair, uint64_t seed, uint64_t b_limit);

}  // namespace handshake_fuzz
