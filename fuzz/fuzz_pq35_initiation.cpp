/*
 * Hands each input to the shared handshake runner as a Pq35Initiation.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/handshake_fuzz.h"

// See handshake_fuzz.h.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return handshake_fuzz::run(handshake_fuzz::Kind::Pq35Initiation, data, size);
}
