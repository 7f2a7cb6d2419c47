#pragma once
// Classic McEliece 460896 in the revision with plaintext confirmation
// (public key 524160, secret key 13568, ciphertext 188, shared secret 32 bytes).
// Our own implementation: decoding bitsliced over the additive FFT, key
// generation with word-wise elimination (oqs/mceliece460896/).
//
// Secret key: s (576) || Goppa polynomial (192) || Benes control bits (12800).
// Ciphertext: C0 = syndrome of e (156) || C1 = SHAKE256(0x02 || e)[0..32].
// Key:        SHAKE256(0x01 || e || ciphertext)[0..32], or on any failure
//             SHAKE256(0x00 || s || ciphertext)[0..32] (implicit rejection).
//
// The same random bytes give the same keys, ciphertexts and shared secrets as
// the submission's reference implementation. Pure functions; any thread. The
// time taken does not depend on secret data, and secret intermediates are
// wiped before return.

#include <cstdint>
#include <span>

#include "common/random.h"
#include "oqs/oqs.h"

namespace oqs::mceliece460896 {

inline constexpr size_t kPublicKeyBytes = 524160;
inline constexpr size_t kSecretKeyBytes = 13568;
inline constexpr size_t kCiphertextBytes = 188;
inline constexpr size_t kSharedSecretBytes = 32;

// Draws a 32-byte seed from random.
void keypair(std::span<uint8_t, kPublicKeyBytes> public_key,
             std::span<uint8_t, kSecretKeyBytes> secret_key, common::RandomSource& random);
// Draws 384 bytes from random per attempt at a weight-96 error vector.
void encaps(std::span<uint8_t, kCiphertextBytes> ciphertext,
            std::span<uint8_t, kSharedSecretBytes> shared_secret,
            std::span<const uint8_t, kPublicKeyBytes> public_key, common::RandomSource& random);
// Always yields a key; a ciphertext that does not decode, or whose C1 does not
// match, yields the rejection key, with nothing else telling the cases apart.
void decaps(std::span<uint8_t, kSharedSecretBytes> shared_secret,
            std::span<const uint8_t, kCiphertextBytes> ciphertext,
            std::span<const uint8_t, kSecretKeyBytes> secret_key);

// The OQS_KEM record's entry points, drawing from OQS_randombytes (the
// kernel's randomness unless a test replaced it). They always succeed.
OQS_STATUS keypair(uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
OQS_STATUS decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);

}  // namespace oqs::mceliece460896
