#pragma once
// CRYSTALS-Dilithium as submitted to the third round of the NIST process,
// version 3.1 of its submission document (8 February 2021): Dilithium2, Dilithium3
// and Dilithium5 with deterministic signing, at the sizes liboqs gives these
// names. The control service verifies exactly this scheme.
//
// It shares its arithmetic with ML-DSA (FIPS 204): the ring, the NTT, the
// rounding (Power2Round, Decompose, hints), the rejection sampling of A, s1, s2
// and y, the packings and the verification bounds. It differs in these points,
// each of which changes keys or signatures:
//   - key generation expands the seed as SHAKE-256(seed); FIPS 204 appends k and l;
//   - tr = SHAKE-256(pk) is 32 bytes (64 in FIPS 204), so secret keys are 32 bytes shorter;
//   - mu = SHAKE-256(tr || M) over the bare message; FIPS 204 prefixes a context string;
//   - rho' = SHAKE-256(K || mu), signing is deterministic; FIPS 204 adds 32 random bytes;
//   - the challenge seed c~ is 32 bytes at every level (FIPS 204: 32, 48 or 64).
//
// Pure functions; any thread. Secret intermediates are wiped before return.

#include <cstddef>
#include <cstdint>
#include <span>

#include "oqs/oqs.h"

namespace oqs::dilithium {

inline constexpr size_t kSeedBytes = 32;     // zeta, rho, K, tr and c~
inline constexpr size_t kCrhBytes = 64;      // mu and rho'
inline constexpr size_t kPolyT1Bytes = 320;  // 256 x 10 bits
inline constexpr size_t kPolyT0Bytes = 416;  // 256 x 13 bits

// One parameter set: table 2 of the round-3 Dilithium document.
struct Params {
  const char* name;
  uint8_t nist_level;
  uint8_t k;       // rows of A
  uint8_t l;       // columns of A
  uint8_t eta;     // bound of the secret coefficients
  uint8_t tau;     // +-1 coefficients of the challenge
  uint8_t omega;   // most hint bits set
  int32_t gamma1;  // bound of y
  int32_t gamma2;  // low-order rounding range

  constexpr int32_t beta() const { return int32_t(tau) * eta; }
  // Bits per packed coefficient of s1 and s2, z and w1.
  constexpr unsigned eta_bits() const { return eta == 2 ? 3 : 4; }
  constexpr unsigned z_bits() const { return gamma1 == (1 << 17) ? 18 : 20; }
  constexpr unsigned w1_bits() const { return gamma2 == (8380417 - 1) / 88 ? 6 : 4; }
  constexpr size_t poly_eta_bytes() const { return 32 * eta_bits(); }
  constexpr size_t poly_z_bytes() const { return 32 * z_bits(); }
  constexpr size_t poly_w1_bytes() const { return 32 * w1_bits(); }
  constexpr size_t public_key_bytes() const { return kSeedBytes + k * kPolyT1Bytes; }
  constexpr size_t secret_key_bytes() const {
    return 3 * kSeedBytes + (l + k) * poly_eta_bytes() + k * kPolyT0Bytes;
  }
  constexpr size_t signature_bytes() const { return kSeedBytes + l * poly_z_bytes() + omega + k; }
};

inline constexpr Params kDilithium2{"Dilithium2", 2, 4, 4, 2, 39, 80, 1 << 17, (8380417 - 1) / 88};
inline constexpr Params kDilithium3{"Dilithium3", 3, 6, 5, 4, 49, 55, 1 << 19, (8380417 - 1) / 32};
inline constexpr Params kDilithium5{"Dilithium5", 5, 8, 7, 2, 60, 75, 1 << 19, (8380417 - 1) / 32};
inline constexpr unsigned kMaxK = 8;
inline constexpr unsigned kMaxL = 7;

// The sizes the round-3 Dilithium document gives (table 2): public key, secret key, signature.
static_assert(kDilithium2.public_key_bytes() == 1312 && kDilithium2.secret_key_bytes() == 2528 &&
              kDilithium2.signature_bytes() == 2420);
static_assert(kDilithium3.public_key_bytes() == 1952 && kDilithium3.secret_key_bytes() == 4000 &&
              kDilithium3.signature_bytes() == 3293);
static_assert(kDilithium5.public_key_bytes() == 2592 && kDilithium5.secret_key_bytes() == 4864 &&
              kDilithium5.signature_bytes() == 4595);

// Key generation from the 32-byte seed zeta. public_key and secret_key must
// have the parameter set's lengths.
void keypair_derand(const Params& p, std::span<uint8_t> public_key, std::span<uint8_t> secret_key,
                    std::span<const uint8_t, kSeedBytes> seed);
// The seed from OQS_randombytes.
void keypair(const Params& p, std::span<uint8_t> public_key, std::span<uint8_t> secret_key);

// Signs the whole message deterministically into signature (signature_bytes
// long; every signature has that length). False only if no candidate passed
// the rejection checks within 2^16 / l attempts (a probability far below 2^-1000);
// the signature is then zeroed.
[[nodiscard]] bool sign(const Params& p, std::span<uint8_t> signature,
                        std::span<const uint8_t> message, std::span<const uint8_t> secret_key);

// True when signature (which must be exactly signature_bytes long) is a valid
// signature of message under public_key (public_key_bytes long).
[[nodiscard]] bool verify(const Params& p, std::span<const uint8_t> signature,
                          std::span<const uint8_t> message, std::span<const uint8_t> public_key);

// The OQS_SIG record's entry points for one parameter set.
template <const Params& P>
OQS_STATUS oqs_keypair(uint8_t* public_key, uint8_t* secret_key) {
  keypair(P, {public_key, P.public_key_bytes()}, {secret_key, P.secret_key_bytes()});
  return OQS_SUCCESS;
}

template <const Params& P>
OQS_STATUS oqs_sign(uint8_t* signature, size_t* signature_len, const uint8_t* message,
                    size_t message_len, const uint8_t* secret_key) {
  if (!sign(P, {signature, P.signature_bytes()}, {message, message_len},
            {secret_key, P.secret_key_bytes()})) {
    return OQS_ERROR;
  }
  *signature_len = P.signature_bytes();
  return OQS_SUCCESS;
}

template <const Params& P>
OQS_STATUS oqs_verify(const uint8_t* message, size_t message_len, const uint8_t* signature,
                      size_t signature_len, const uint8_t* public_key) {
  return verify(P, {signature, signature_len}, {message, message_len},
                {public_key, P.public_key_bytes()})
             ? OQS_SUCCESS
             : OQS_ERROR;
}

}  // namespace oqs::dilithium
