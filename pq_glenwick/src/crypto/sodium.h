#pragma once
// libsodium serves X25519 and Ed25519 only. Every entry into it goes through
// ensure_sodium() first.

namespace glenwick::crypto {

// Runs sodium_init() exactly once, thread-safely; later calls return at once.
// A library that cannot initialise ends the process: no key operation is safe
// without it.
void ensure_sodium();

}  // namespace glenwick::crypto
