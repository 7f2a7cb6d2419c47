#pragma once
// The Varlow KEM's public-key encryption and its building blocks. Internal to
// varlow_kem (and its tests); the KEM entry points are in oqs/oqs.h.

#include <array>
#include <cstdint>
#include <span>

#include "varlow_kem/poly_mul.h"
#include "varlow_kem/varlow_kem.h"

namespace varlow {

inline constexpr unsigned kRank = 3;          // l
inline constexpr unsigned kQBits = 13;        // q = 2^13
inline constexpr unsigned kPBits = 9;         // p = 2^9
inline constexpr unsigned kTBits = 3;         // T = 2^3
inline constexpr uint16_t kH1 = 8;            // 2^(13-9-1)
inline constexpr uint16_t kH2 = 104;          // 2^(9-2) - 2^(9-3-1) + 2^(13-9-1)
inline constexpr size_t kSeedBytes = 32;      // seed_A, seed_s, r and the message
inline constexpr size_t kPolyQBytes = 416;    // 256 x 13 bits
inline constexpr size_t kPolyPBytes = 288;    // 256 x 9 bits
inline constexpr size_t kPolyTBytes = 96;     // 256 x 3 bits
inline constexpr size_t kMatrixBytes = kRank * kRank * kPolyQBytes;  // 3744
inline constexpr size_t kSecretPolyBytes = kN;  // mu * n / 8 = 256
inline constexpr size_t kVectorPBytes = kRank * kPolyPBytes;       // 864

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kRank>;

// Everything one operation needs beyond its inputs and outputs.
struct Scratch {
  uint8_t matrix_bytes[kMatrixBytes];
  uint8_t secret_bytes[kRank * kSecretPolyBytes];
  Poly a[kRank][kRank];  // A[i][j]
  PolyVec secret;        // s or s'
  PolyVec product;       // A^T s or A s'
  PolyVec rounded;       // the public key's b (encryption) or the ciphertext's b' (decryption)
  Poly v;
  Poly term;
  MulScratch mul;
};
static_assert(sizeof(Scratch) <= kScratchBytes);

// A = the 3744 bytes of SHAKE-128(seed_A) as nine 13-bit polynomials;
// polynomial 3i + j is A[i][j].
void varlow_gen_matrix(std::span<const uint8_t, kSeedBytes> seed_a, Scratch& scratch);
// The secret vector from SHAKE-128(seed): 768 bytes, 256 per polynomial.
void varlow_gen_secret(std::span<const uint8_t, kSeedBytes> seed, PolyVec& out,
                       Scratch& scratch);
// Four coefficients per little-endian 32-bit word, one byte each: popcount of
// the low nibble minus popcount of the high nibble, modulo 2^13.
void varlow_cbd(std::span<const uint8_t, kSecretPolyBytes> bytes, Poly& out);

// Seeds from OQS_randombytes.
void varlow_cpa_keypair(std::span<uint8_t, kPublicKeyBytes> public_key,
                        std::span<uint8_t, kSecretKeyBytes> secret_key, Scratch& scratch);
void varlow_cpa_encrypt(std::span<const uint8_t, kSeedBytes> message,
                        std::span<const uint8_t, kSeedBytes> seed_r,
                        std::span<const uint8_t, kPublicKeyBytes> public_key,
                        std::span<uint8_t, kCiphertextBytes> ciphertext, Scratch& scratch);
void varlow_cpa_decrypt(std::span<const uint8_t, kSecretKeyBytes> secret_key,
                        std::span<const uint8_t, kCiphertextBytes> ciphertext,
                        std::span<uint8_t, kSeedBytes> message, Scratch& scratch);

}  // namespace varlow
