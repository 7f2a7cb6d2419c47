#pragma once
// The public half of a handshake certificate (an Ed25519 public key) with its
// two text forms, computed once at construction. Immutable; holders share it
// through std::shared_ptr<const CertPublicKey> or keep copies.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace glenwick::handshakecert {

class CertPublicKey {
 public:
  [[nodiscard]] static CertPublicKey from_bytes(std::span<const uint8_t, 32> bytes);

  [[nodiscard]] const std::array<uint8_t, 32>& content() const { return content_; }
  [[nodiscard]] std::span<const uint8_t, 32> as_bytes() const { return content_; }
  // Standard base64 with one "=" of padding (44 characters).
  [[nodiscard]] const std::string& as_base64() const { return as_base64_; }
  // Lower-case hex (64 characters).
  [[nodiscard]] const std::string& as_hex() const { return as_hex_; }
  [[nodiscard]] std::vector<uint8_t> as_vec() const {
    return std::vector<uint8_t>(content_.begin(), content_.end());
  }

  bool operator==(const CertPublicKey& o) const { return content_ == o.content_; }

  // CertPublicKey { content: [..decimal bytes..], as_base64: "...", as_hex: "..." }
  [[nodiscard]] std::string fmt() const;

 private:
  CertPublicKey() = default;
  std::array<uint8_t, 32> content_{};
  std::string as_base64_;
  std::string as_hex_;
};

// The certificate key's 16-byte digest: unkeyed BLAKE2s-128 of content.
[[nodiscard]] std::array<uint8_t, 16> cert_hash(const CertPublicKey& key);

}  // namespace glenwick::handshakecert

template <>
struct fmt::formatter<glenwick::handshakecert::CertPublicKey> : fmt::formatter<std::string_view> {
  auto format(const glenwick::handshakecert::CertPublicKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.fmt(), ctx);
  }
};
