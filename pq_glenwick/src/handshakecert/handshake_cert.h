#pragma once
// The device's own handshake certificate: its Ed25519 key pair. Built once by
// the device API from the two configured keys and shared read-only through
// std::shared_ptr<const HandshakeCert>; not copyable, the private key is wiped
// when the last holder drops it.

#include <cstdint>
#include <span>
#include <string>

#include "common/secret.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"

namespace glenwick::handshakecert {

class HandshakeCert {
 public:
  // private_key: the RFC 8032 secret seed; public_key: the matching Ed25519 key.
  HandshakeCert(std::span<const uint8_t, 32> private_key, std::span<const uint8_t, 32> public_key)
      : public_key_(CertPublicKey::from_bytes(public_key)), private_key_(private_key) {}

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
