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

// Runs the keystream from state's block counter. With block0 set, the first
// keystream block goes there (the AEAD's Poly1305 key) and the data uses the
// blocks after it; otherwise the data starts with the first block.
// out[0, len) = in[0, len) XOR keystream; in and out are the same pointer or
// do not overlap. The block counter is 32-bit (RFC 8439); the AEAD never comes
// near its end.
using ChaChaXorFn = void (*)(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                             uint8_t* out, size_t len);

void chacha20_xor_portable(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                           uint8_t* out, size_t len);
#if defined(__x86_64__)
void chacha20_xor_sse2(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                       uint8_t* out, size_t len);
void chacha20_xor_avx2(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                       uint8_t* out, size_t len);
void chacha20_xor_avx512(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                         uint8_t* out, size_t len);
#endif
#if defined(__ARM_NEON)
void chacha20_xor_neon(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                       uint8_t* out, size_t len);
#endif

// A vector form's batch: `blocks` keystream blocks from the state's counter,
// either stored to ks or XORed from in to out (64 * blocks bytes each).
struct ChaChaBatch {
  size_t blocks;
  void (*stream)(const uint32_t state[16], uint8_t* ks);
  void (*xor_blocks)(const uint32_t state[16], const uint8_t* in, uint8_t* out);
};

// The widest batch a vector form has.
inline constexpr size_t kMaxBatchBlocks = 16;

// The common driver of the vector forms: whole batches straight from in to
// out, the Poly1305 block and the tail through a stack buffer. small and
// medium (either may be null; small the narrower) serve what fits in them,
// and one or two blocks go through the scalar code, so short messages and
// tails do not pay for a wide batch.
void chacha20_xor_batched(const ChaChaBatch& big, const ChaChaBatch* small,
                          const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                          uint8_t* out, size_t len, const ChaChaBatch* medium = nullptr);

}  // namespace glenwick::crypto::detail
