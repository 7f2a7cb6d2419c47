#pragma once
// Internal to the crypto library: Poly1305 (RFC 8439 section 2.5) as the AEAD
// uses it. The tag covers AAD, zero padding, ciphertext, zero padding and the
// two lengths, so every block Poly1305 sees is a full 16-byte block; these cores
// therefore have no partial-block path.

#include <cstddef>
#include <cstdint>

namespace glenwick::crypto::detail {

// tag = Poly1305(key, aad || pad16 || ct || pad16 || le64(|aad|) || le64(|ct|)).
using PolyTagFn = void (*)(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                           const uint8_t* ct, size_t ct_len, uint8_t tag[16]);

// 26-bit limbs, 32x32->64 multiplies: the portable form, and the one 32-bit ARM uses.
void poly1305_aead_tag_26(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                          const uint8_t* ct, size_t ct_len, uint8_t tag[16]);
#if defined(__SIZEOF_INT128__)
// 64-bit limbs over unsigned __int128 products (64-bit hosts).
void poly1305_aead_tag_64(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                          const uint8_t* ct, size_t ct_len, uint8_t tag[16]);
#endif
#if defined(__x86_64__)
// AVX2: four interleaved lanes of 26-bit limbs over long runs (CPU check first).
void poly1305_aead_tag_avx2(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                            const uint8_t* ct, size_t ct_len, uint8_t tag[16]);
// AVX-512 IFMA: eight interleaved lanes of 44-bit limbs over long runs (CPU check first).
void poly1305_aead_tag_ifma(const uint8_t key[32], const uint8_t* aad, size_t aad_len,
                            const uint8_t* ct, size_t ct_len, uint8_t tag[16]);
#endif

}  // namespace glenwick::crypto::detail
