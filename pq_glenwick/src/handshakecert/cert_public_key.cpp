#include "pq_glenwick/src/handshakecert/cert_public_key.h"

#include <cstring>

#include <fmt/ranges.h>

#include "common/encoding.h"
#include "pq_glenwick/src/crypto/blake2s.h"

namespace glenwick::handshakecert {

CertPublicKey CertPublicKey::from_bytes(std::span<const uint8_t, 32> bytes) {
  CertPublicKey k;
  std::memcpy(k.content_.data(), bytes.data(), 32);
  k.as_base64_ = common::base64_encode(k.content_);
  k.as_hex_ = common::hex_encode(k.content_);
  return k;
}

std::string CertPublicKey::fmt() const {
  return ::fmt::format("CertPublicKey {{ content: {}, as_base64: \"{}\", as_hex: \"{}\" }}",
                       content_, as_base64_, as_hex_);
}

std::array<uint8_t, 16> cert_hash(const CertPublicKey& key) {
  const auto full = crypto::blake2s::hash(key.as_bytes(), 16);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

}  // namespace glenwick::handshakecert
