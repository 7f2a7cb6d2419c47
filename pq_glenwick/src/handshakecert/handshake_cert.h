#pragma once
// The device's own handshake certificate: its Ed25519 key pair. Built once by
// the device API from the two configured keys and shared read-only through
// std::shared_ptr<const HandshakeCert>; not copyable, the private key is wiped
// when the last holder drops it.
//
// The two halves must form one Ed25519 key pair: peers verify what this side
// signs with the public half they were given, so a public key that does not
// belong to the private key makes every signed message fail at the peer while
// looking fine here. Whoever sets a device's certificate checks the pair with
// check_key_pair (or builds it through open); the signer refuses a mismatched
// pair as well.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "common/secret.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"

namespace glenwick::handshakecert {

class HandshakeCert {
 public:
  // private_key: the RFC 8032 secret seed; public_key: the matching Ed25519 key.
  HandshakeCert(std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> public_key)
      : public_key_(CertPublicKey::from_bytes(public_key)), private_key_(private_key) {}

  // The shared certificate once check_key_pair accepts the two keys.
  [[nodiscard]] static common::Result<std::shared_ptr<const HandshakeCert>> open(
      std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> public_key);

  // Ok when public_key is the Ed25519 public key of the secret seed
  // private_key (compared in constant time); otherwise the error
  // "Certificate public key does not belong to its private key".
  [[nodiscard]] static common::Status check_key_pair(std::span<const uint8_t, 32> private_key,
                                                     std::span<const uint8_t, 32> public_key);

  // The Ed25519 public key of an RFC 8032 secret seed.
  [[nodiscard]] static std::array<uint8_t, 32> derive_public_key(
      std::span<const uint8_t, 32> private_key);

  HandshakeCert(const HandshakeCert&) = delete;
  HandshakeCert& operator=(const HandshakeCert&) = delete;

  [[nodiscard]] const CertPublicKey& public_key() const { return public_key_; }
  [[nodiscard]] std::span<const uint8_t, 32> private_key() const { return private_key_.span(); }

  // The public part in full; the private key as "(Secret key)".
  [[nodiscard]] std::string fmt() const;

 private:
  CertPublicKey public_key_;
  common::SecretArray<32> private_key_;
};

}  // namespace glenwick::handshakecert
