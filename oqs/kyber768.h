#pragma once
// Kyber768 (FIPS 203 hashing and key derivation) with a selectable ciphertext
// compression (du, dv): (10, 4) gives the standard 1088-byte ciphertext,
// (9, 3) a 960-byte one.

#include <cstddef>
#include <cstdint>

#include "oqs/oqs.h"

namespace oqs::kyber768 {

inline constexpr size_t kPublicKeyBytes = 1184;
inline constexpr size_t kSecretKeyBytes = 2400;
inline constexpr size_t kSharedSecretBytes = 32;
inline constexpr size_t kCiphertextBytes10_4 = 1088;
inline constexpr size_t kCiphertextBytes9_3 = 960;

// The OQS_KEM record's entry points, with (du, dv) = (10, 4).
OQS_STATUS oqs_keypair(uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS oqs_encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
OQS_STATUS oqs_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                      const uint8_t* secret_key);

}  // namespace oqs::kyber768
