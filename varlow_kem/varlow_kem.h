#pragma once
// The Varlow KEM: a Saber-family (module learning with rounding) KEM with
// parameters of its own: rank 3, n = 256, q = 2^13, p = 2^9, T = 2^3, secrets
// from a centred binomial distribution with mu = 8.
//
// It is IND-CPA only: the ciphertext encrypts a 32-byte message under the
// public key, the shared secret is SHA3-256 of that message, and decapsulation
// decrypts and hashes without re-encrypting. A wrong or damaged ciphertext
// therefore decapsulates to some other shared secret, never to an error.
//
// Exported through the liboqs interface as OQS_KEM_saber_varlow_keypair /
// _encaps / _decaps (declared in oqs/oqs.h) and the "Varlow-KEM" record of
// OQS_KEM_new. Each call works in its own heap scratch area of kScratchBytes,
// released with OQS_MEM_secure_free; the functions share nothing and may run on
// several threads at once. They return OQS_SUCCESS, or OQS_ERROR only when the
// scratch area cannot be allocated.

#include <cstddef>

namespace varlow {

inline constexpr size_t kPublicKeyBytes = 896;   // b (3 x 288) || seed_A (32)
inline constexpr size_t kSecretKeyBytes = 1248;  // s (3 x 416), 13-bit coefficients
inline constexpr size_t kCiphertextBytes = 960;  // b' (3 x 288) || c_m (96)
inline constexpr size_t kSharedSecretBytes = 32;
inline constexpr size_t kScratchBytes = 23456;

}  // namespace varlow
