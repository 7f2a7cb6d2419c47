#pragma once
// Classic McEliece 460896 in the revision with plaintext confirmation
// (public key 524160, secret key 13568, ciphertext 188, shared secret 32 bytes),
// built over PQClean's Niederreiter core.
//
// Secret key: s (576) || Goppa polynomial (192) || Benes control bits (12800).
// Ciphertext: C0 = syndrome of e (156) || C1 = SHAKE256(0x02 || e)[0..32].
// Key:        SHAKE256(0x01 || e || ciphertext)[0..32], or on any failure
//             SHAKE256(0x00 || s || ciphertext)[0..32] (implicit rejection).

#include <cstdint>

#include "oqs/oqs.h"

namespace oqs::mceliece460896 {

inline constexpr size_t kPublicKeyBytes = 524160;
inline constexpr size_t kSecretKeyBytes = 13568;
inline constexpr size_t kCiphertextBytes = 188;
inline constexpr size_t kSharedSecretBytes = 32;

// Needs a large stack (the public-key generation keeps ~0.8 MB of matrix on it).
OQS_STATUS keypair(uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
// Always succeeds; a damaged ciphertext yields an unrelated key.
OQS_STATUS decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);

}  // namespace oqs::mceliece460896
