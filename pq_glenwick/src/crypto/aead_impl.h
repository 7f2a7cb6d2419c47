#pragma once
// Internal to the crypto library (and its tests and benchmark): which ChaCha20
// and Poly1305 code the AEAD runs. The best available form is chosen once, at
// first use, from the CPU; tests force each available form in turn.

#include <cstdint>
#include <span>

#include "pq_glenwick/src/crypto/chacha20_core.h"
#include "pq_glenwick/src/crypto/poly1305_core.h"

namespace glenwick::crypto::detail {

enum class AeadImpl : uint8_t {
  Portable,    // scalar ChaCha20, 26-bit Poly1305: runs anywhere
  Sse2,        // x86_64: 4-block SSE2 ChaCha20, 64-bit Poly1305
  Avx2,        // x86_64 with AVX2: 8-block ChaCha20, 4-lane Poly1305 (64-bit when short)
  Avx512,      // x86_64 with AVX-512F and VL: 16- and 8-block ChaCha20, AVX2's Poly1305
  Avx512Ifma,  // and IFMA: AVX-512's ChaCha20, 8-lane Poly1305 (64-bit when short)
  Neon,        // ARM with NEON: 4-block NEON ChaCha20, 26-bit Poly1305
};

struct AeadFns {
  ChaChaXorFn chacha;
  PolyTagFn poly;
};

[[nodiscard]] const char* aead_impl_name(AeadImpl impl);
// The forms this CPU can run, Portable first.
[[nodiscard]] std::span<const AeadImpl> available_aead_impls();
// The form in use (chosen at first use unless forced).
[[nodiscard]] AeadImpl active_aead_impl();
[[nodiscard]] AeadFns aead_fns();
// Tests and benchmarks only: switch every later call to impl (which must be
// available). Not meant to race with AEAD calls on other threads.
void force_aead_impl(AeadImpl impl);

}  // namespace glenwick::crypto::detail
