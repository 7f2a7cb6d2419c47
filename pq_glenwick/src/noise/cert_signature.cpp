/*
 * Signs messages with a certificate's Ed25519 key and checks signatures against a given public
 * key. Signing derives the public key from the private seed, compares it with the certificate's
 * public half, signs, and runs the result through verify_ed25519 before handing it out. Both
 * functions initialize libsodium first, so callers need no set-up.
 */
#include "pq_glenwick/src/noise/cert_signature.h"

#include <sodium.h>

#include "common/log.h"
#include "common/secret.h"
#include "pq_glenwick/src/crypto/check.h"
#include "pq_glenwick/src/crypto/sodium.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise::handshake {

common::Result<Ed25519Signature, TunnelError> sign_ed25519(
    const handshakecert::HandshakeCert& certificate, std::span<const uint8_t> message) {
  crypto::ensure_sodium();
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
  // Seed followed by the public key, libsodium's form of the secret key.
  common::SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  crypto::detail::require(crypto_sign_seed_keypair(derived.data(), expanded.data(),
                                                   certificate.private_key().data()) == 0,
                          "Ed25519 key derivation failed");
  // The same rule as HandshakeCert::check_key_pair, on the key derived here
  // anyway for signing.
  if (!common::ct_equal(derived, certificate.public_key().as_bytes())) {
    common::log::error(kHandshakeTarget,
                       "Certificate public key does not belong to its private key");
    return common::fail(TunnelError::WrongKey);
  }

  Ed25519Signature signature{};
  // The null argument skips the length output, since a detached signature has a fixed size.
  crypto::detail::require(crypto_sign_detached(signature.data(), nullptr, message.data(),
                                               message.size(), expanded.data()) == 0,
                          "Ed25519 signing failed");
  // Wiped as early as possible: the self-check below needs only the derived public key.
  expanded.wipe();
  crypto::detail::require(verify_ed25519(derived, message, signature) == Ed25519Check::Valid,
                          "Ed25519 self-check of a new signature failed");
  common::log::debug(kHandshakeTarget,
                     "Generated ED25519 sig for message, local verify says it was OK");
  return signature;
}

Ed25519Check verify_ed25519(std::span<const uint8_t, 32> public_key,
                            std::span<const uint8_t> message,
                            std::span<const uint8_t, kEd25519SignatureBytes> signature) {
  crypto::ensure_sodium();
  // Checked first so that an unusable key is reported as BadKey; the verify call below returns the
  // same failure for a bad key and a bad signature.
  if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1) return Ed25519Check::BadKey;
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) != 0) {
    return Ed25519Check::BadSignature;
  }
  return Ed25519Check::Valid;
}

}  // namespace glenwick::noise::handshake
