/*
 * Builds certificate keys from raw bytes or base64 text, with both text forms ready, and derives
 * their short digest. Both routes go through from_bytes, which accepts any length; the fixed
 * 32-byte form is checked only when as_bytes is called.
 */
#include "pq_glenwick/src/handshakecert/cert_public_key.h"

#include <algorithm>
#include <cstring>

#include <fmt/ranges.h>

#include "common/encoding.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/crypto/check.h"

namespace glenwick::handshakecert {

CertPublicKey CertPublicKey::from_bytes(std::span<const uint8_t> bytes) {
  CertPublicKey k;
  k.content_.assign(bytes.begin(), bytes.end());
  // For any other length key_ stays all zeros, which as_bytes refuses to hand out.
  if (k.is_32_bytes()) std::copy(bytes.begin(), bytes.end(), k.key_.begin());
  k.as_base64_ = common::base64_encode(k.content_);
  k.as_hex_ = common::hex_encode(k.content_);
  return k;
}

std::optional<CertPublicKey> decode_base64_key(std::string_view text) {
  auto decoded = common::base64_decode(text);
  if (!decoded) return std::nullopt;
  CertPublicKey k = CertPublicKey::from_bytes(*decoded);
  k.as_base64_ = std::string(text);
  return k;
}

const std::array<uint8_t, 32>& CertPublicKey::as_bytes() const {
  crypto::detail::require(is_32_bytes(), "a certificate key of other than 32 bytes in the tunnel");
  return key_;
}

std::string CertPublicKey::fmt() const {
  // The leading :: is needed: inside this member, plain fmt names the method, not the library.
  return ::fmt::format("CertPublicKey {{ content: {}, as_base64: \"{}\", as_hex: \"{}\" }}",
                       content_, as_base64_, as_hex_);
}

std::array<uint8_t, 16> cert_hash(const CertPublicKey& key) {
  // BLAKE2s mixes the digest length into its state, so this differs from the first half of a
  // 32-byte digest.
  const auto full = crypto::blake2s::hash(key.content(), 16);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

}  // namespace glenwick::handshakecert
