#pragma once
// The public root certificate authorities the daemon trusts, compiled in at build
// time from the distribution's CA bundle (cmake/BuiltinRoots.cmake). The host's
// trust store is never read at run time.

#include <cstdint>
#include <span>

namespace wendral::network {

// The certificates as concatenated PEM blocks.
std::span<const uint8_t> builtin_roots_pem();
// How many certificates builtin_roots_pem() holds.
uint32_t builtin_root_count();

}  // namespace wendral::network
