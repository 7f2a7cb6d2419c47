/*
 * Checks that an Ed25519 seed and public key belong together before sharing them as a certificate.
 * open relies on check_key_pair, which derives the public key again from the seed and compares the
 * two.
 */
#include "pq_glenwick/src/handshakecert/handshake_cert.h"

#include <fmt/format.h>
#include <sodium.h>

#include "pq_glenwick/src/crypto/check.h"
#include "pq_glenwick/src/crypto/sodium.h"

namespace glenwick::handshakecert {

common::Result<std::shared_ptr<const HandshakeCert>> HandshakeCert::open(
    std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> public_key) {
  if (auto checked = check_key_pair(private_key, public_key); !checked) {
    return common::fail(checked.error());
  }
  // The constructor itself compares nothing, so a caller that bypasses open must run
  // check_key_pair first.
  return std::make_shared<const HandshakeCert>(private_key, public_key);
}

common::Status HandshakeCert::check_key_pair(std::span<const uint8_t, 32> private_key,
                                             std::span<const uint8_t, 32> public_key) {
  const std::array<uint8_t, 32> derived = derive_public_key(private_key);
  if (!common::ct_equal(derived, public_key)) {
    return common::fail("Certificate public key does not belong to its private key");
  }
  return common::ok();
}

std::array<uint8_t, 32> HandshakeCert::derive_public_key(std::span<const uint8_t, 32> private_key) {
  crypto::ensure_sodium();
  std::array<uint8_t, 32> public_key{};
  // libsodium also writes its 64-byte secret key, the seed followed by the public key. It holds
  // the seed, hence the secret array, and is dropped on return.
  common::SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  // Cannot fail for a 32-byte seed; a failure means the library is broken.
  crypto::detail::require(
      crypto_sign_seed_keypair(public_key.data(), expanded.data(), private_key.data()) == 0,
      "Ed25519 key derivation failed");
  return public_key;
}

std::string HandshakeCert::fmt() const {
  // The private key appears as fixed text, so the result can be logged without its bytes.
  return ::fmt::format("HandshakeCert {{ public_key: {}, private_key: (Secret key) }}",
                       public_key_.fmt());
}

}  // namespace glenwick::handshakecert
