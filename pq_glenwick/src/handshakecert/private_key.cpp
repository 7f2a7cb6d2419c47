#include "pq_glenwick/src/handshakecert/private_key.h"

#include <sodium.h>

#include "common/secret.h"
#include "pq_glenwick/src/crypto/check.h"
#include "pq_glenwick/src/crypto/sodium.h"

namespace glenwick::handshakecert {

PrivateKey PrivateKey::generate(common::RandomSource& random) {
  common::SecretArray<32> bytes;
  random.fill(bytes.span());
  return PrivateKey(bytes.span());
}

PublicKey PrivateKey::public_key() const {
  crypto::ensure_sodium();
  uint8_t out[32];
  // A clamped scalar times the base point is never the identity; a failure here
  // means the library is broken.
  crypto::detail::require(crypto_scalarmult_curve25519_base(out, bytes_.data()) == 0,
                          "X25519 base-point multiplication failed");
  return PublicKey(std::span<const uint8_t, 32>(out, 32));
}

common::Result<SharedSecret> PrivateKey::diffie_hellman(const PublicKey& peer) const {
  crypto::ensure_sodium();
  SharedSecret shared;
  // libsodium returns -1 for the all-zero result (a small-order peer key).
  if (crypto_scalarmult_curve25519(shared.data(), bytes_.data(), peer.bytes().data()) != 0) {
    shared.wipe();
    return common::fail("X25519 result is all zeros");
  }
  return shared;
}

}  // namespace glenwick::handshakecert
