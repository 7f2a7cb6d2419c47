#pragma once
// The key encapsulation the post-quantum handshake runs on: Classic McEliece
// 460896 (static keys) and the Varlow KEM through the liboqs records, Kyber768
// through our implementation with a chosen ciphertext compression.
// Engine-internal.
//
// Every operation here reports failure as false instead of ending the process:
// a failure depends on keys and ciphertexts that come from files or from the
// network, so the handshake turns it into a TunnelError for that packet. Only a
// missing algorithm is fatal, and it is found when the records are first
// looked up (at the first tunnel).
//
// Pure functions and immutable records; any thread.

#include <cstdint>
#include <span>

#include "common/secret.h"
#include "oqs/oqs.h"

namespace glenwick::noise::pq {

// Classic McEliece 460896 in the liboqs revision "SUPERCOP-20191221".
inline constexpr size_t kMcEliecePublicKeyBytes = 524160;
inline constexpr size_t kMcElieceSecretKeyBytes = 13568;
inline constexpr size_t kMcElieceCiphertextBytes = 188;
// Kyber768 (k = 3): key sizes do not depend on the ciphertext compression.
inline constexpr size_t kKyberPublicKeyBytes = 1184;
inline constexpr size_t kKyberSecretKeyBytes = 2400;
// The Varlow KEM.
inline constexpr size_t kVarlowPublicKeyBytes = 896;
inline constexpr size_t kVarlowSecretKeyBytes = 1248;
inline constexpr size_t kVarlowCiphertextBytes = 960;

struct KemRecords {
  const OQS_KEM* mceliece;
  const OQS_KEM* varlow;
  const OQS_KEM* kyber768;  // liboqs's own record, read for its ciphertext length
};

// Initialises liboqs and looks the three records up, once per process. A
// missing one logs and ends the process ("McEliece460896 unavailable", "Varlow
// kem not found", "Kyber768 kem not found").
[[nodiscard]] const KemRecords& kem_records();

// Encapsulates to a McEliece public key. False when the key is not 524160
// bytes or the KEM fails.
[[nodiscard]] bool mceliece_encaps(std::span<uint8_t, kMcElieceCiphertextBytes> ciphertext,
                                   common::SecretArray<32>& shared_secret,
                                   std::span<const uint8_t> public_key);
// Decapsulates with a McEliece secret key. False when the key is not 13568
// bytes or the KEM reports failure.
[[nodiscard]] bool mceliece_decaps(common::SecretArray<32>& shared_secret,
                                   std::span<const uint8_t, kMcElieceCiphertextBytes> ciphertext,
                                   std::span<const uint8_t> secret_key);
// Decapsulates a Varlow-KEM ciphertext. False when the key is not 1248 bytes
// or the KEM reports failure.
[[nodiscard]] bool varlow_decaps(common::SecretArray<32>& shared_secret,
                                 std::span<const uint8_t, kVarlowCiphertextBytes> ciphertext,
                                 std::span<const uint8_t> secret_key);

}  // namespace glenwick::noise::pq
