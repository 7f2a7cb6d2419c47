#pragma once
// Kyber768 with FIPS 203 (ML-KEM-768) hashing and key derivation and a
// selectable ciphertext compression (du, dv): (10, 4) gives the standard
// 1088-byte ciphertext (byte-identical to ML-KEM-768), (9, 3) a 960-byte one.
// One key pair serves both; both ends of an exchange must use the same (du, dv).
//
// Decapsulation re-encrypts with the same (du, dv) and rejects implicitly: a
// damaged ciphertext gives SHAKE-256(z || ciphertext), never an error.
// Encapsulation checks the public key as FIPS 203 asks (every coefficient below
// q) and fails for one that is not: a public key received from a peer is
// outside input, so the caller treats that as a bad message, not as a fault.
//
// Pure functions; any thread. Secret intermediates are wiped before return.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "oqs/oqs.h"

namespace oqs::kyber768 {

inline constexpr size_t kPublicKeyBytes = 1184;
inline constexpr size_t kSecretKeyBytes = 2400;
inline constexpr size_t kSharedSecretBytes = 32;
inline constexpr size_t kSeedBytes = 32;  // d, z and the encapsulated message m
inline constexpr size_t kCiphertextBytes10_4 = 1088;
inline constexpr size_t kCiphertextBytes9_3 = 960;

// Bits per coefficient of the ciphertext's u vector (du) and v polynomial (dv),
// each 1 to 11.
struct Compression {
  uint8_t du;
  uint8_t dv;
  // 3 x 256 x du bits, then 256 x dv bits.
  constexpr size_t ciphertext_bytes() const { return 32 * (3 * size_t(du) + dv); }
  bool operator==(const Compression&) const = default;
};
inline constexpr Compression kCompression10_4{10, 4};
inline constexpr Compression kCompression9_3{9, 3};
static_assert(kCompression10_4.ciphertext_bytes() == kCiphertextBytes10_4);
static_assert(kCompression9_3.ciphertext_bytes() == kCiphertextBytes9_3);

// ML-KEM.KeyGen_internal: seeds = d || z.
void keypair_derand(std::span<uint8_t, kPublicKeyBytes> public_key,
                    std::span<uint8_t, kSecretKeyBytes> secret_key,
                    std::span<const uint8_t, 2 * kSeedBytes> seeds);
// d and z from OQS_randombytes.
void keypair(std::span<uint8_t, kPublicKeyBytes> public_key,
             std::span<uint8_t, kSecretKeyBytes> secret_key);

// ML-KEM.Encaps_internal with message m. Fails for an unsupported compression,
// a ciphertext buffer of the wrong length, or a public key that fails the
// modulus check.
[[nodiscard]] common::Status encaps_derand(Compression compression, std::span<uint8_t> ciphertext,
                                           std::span<uint8_t, kSharedSecretBytes> shared_secret,
                                           std::span<const uint8_t, kPublicKeyBytes> public_key,
                                           std::span<const uint8_t, kSeedBytes> m);
// m from OQS_randombytes.
[[nodiscard]] common::Status encaps(Compression compression, std::span<uint8_t> ciphertext,
                                    std::span<uint8_t, kSharedSecretBytes> shared_secret,
                                    std::span<const uint8_t, kPublicKeyBytes> public_key);
// Fails only for an unsupported compression or a ciphertext of the wrong
// length. The secret key must come from keypair / keypair_derand.
[[nodiscard]] common::Status decaps(Compression compression,
                                    std::span<uint8_t, kSharedSecretBytes> shared_secret,
                                    std::span<const uint8_t> ciphertext,
                                    std::span<const uint8_t, kSecretKeyBytes> secret_key);

// The OQS_KEM record's entry points, with (du, dv) = (10, 4).
OQS_STATUS oqs_keypair(uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS oqs_encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
OQS_STATUS oqs_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                      const uint8_t* secret_key);

}  // namespace oqs::kyber768
