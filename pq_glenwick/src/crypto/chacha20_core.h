#pragma once
// Internal to the crypto library: the ChaCha20 block function (RFC 8439) in its
// portable and vector forms, HChaCha20, and the choice among the vector forms.

#include <cstddef>
#include <cstdint>
#include <span>

namespace glenwick::crypto::detail {

// The 16-word ChaCha20 input: constants, key, block counter (word 12), nonce.
void chacha20_init(uint32_t state[16], const uint8_t key[32], const uint8_t nonce[12],
                   uint32_t counter);

// One 64-byte keystream block for state (the portable form).
void chacha20_block(const uint32_t state[16], uint8_t out[64]);

// HChaCha20: 20 rounds over (constants, key, nonce[0,16)); words 0-3 and 12-15
// of the result, without the input added back.
void hchacha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]);

// out[0, len) = in[0, len) XOR keystream, starting at state's block counter.
// in and out are the same pointer or do not overlap. The block counter is
// 32-bit; the AEAD never comes near its end (messages are < 256 GiB).
using ChaChaXorFn = void (*)(const uint32_t state[16], const uint8_t* in, uint8_t* out,
                             size_t len);

void chacha20_xor_portable(const uint32_t state[16], const uint8_t* in, uint8_t* out, size_t len);
#if defined(__x86_64__)
void chacha20_xor_sse2(const uint32_t state[16], const uint8_t* in, uint8_t* out, size_t len);
void chacha20_xor_avx2(const uint32_t state[16], const uint8_t* in, uint8_t* out, size_t len);
#endif
#if defined(__ARM_NEON)
void chacha20_xor_neon(const uint32_t state[16], const uint8_t* in, uint8_t* out, size_t len);
#endif

}  // namespace glenwick::crypto::detail
