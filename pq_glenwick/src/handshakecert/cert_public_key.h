#pragma once
// The public half of a handshake certificate (an Ed25519 public key) with its
// two text forms, computed once at construction. Immutable; holders share it
// through std::shared_ptr<const CertPublicKey> or keep copies.
//
// A key decoded from control-service text may have any length (an empty or
// damaged text included); the tunnel engine builds its keys from exactly 32
// bytes and works on that fixed form (as_bytes).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace glenwick::handshakecert {

class CertPublicKey {
 public:
  // content = a copy of `bytes` (any length), with its base64 and hex forms.
  [[nodiscard]] static CertPublicKey from_bytes(std::span<const uint8_t> bytes);

  // The key bytes, as given.
  [[nodiscard]] std::span<const uint8_t> content() const { return content_; }
  [[nodiscard]] bool is_32_bytes() const { return content_.size() == 32; }
  // The 32 bytes of an Ed25519 key, as the tunnel engine uses them. Only a
  // 32-byte key has this form: asking another for it is a programming error
  // that ends the process (every engine entry point takes 32-byte keys).
  [[nodiscard]] const std::array<uint8_t, 32>& as_bytes() const;
  // Standard base64 with "=" padding (44 characters for a 32-byte key).
  [[nodiscard]] const std::string& as_base64() const { return as_base64_; }
  // Lower-case hex, two digits per byte.
  [[nodiscard]] const std::string& as_hex() const { return as_hex_; }
  [[nodiscard]] std::vector<uint8_t> as_vec() const { return content_; }

  bool operator==(const CertPublicKey& o) const { return content_ == o.content_; }

  // CertPublicKey { content: [..decimal bytes..], as_base64: "...", as_hex: "..." }
  [[nodiscard]] std::string fmt() const;

 private:
  friend std::optional<CertPublicKey> decode_base64_key(std::string_view text);
  CertPublicKey() = default;

  std::vector<uint8_t> content_;
  std::array<uint8_t, 32> key_{};  // content_ when it is 32 bytes long
  std::string as_base64_;
  std::string as_hex_;
};

// A key from its standard base64 text (RFC 4648, padding required, nothing
// else): content = the decoded bytes (any length, none included), as_base64 =
// the text as given, as_hex = hex of the bytes. None when the text is not
// such base64.
[[nodiscard]] std::optional<CertPublicKey> decode_base64_key(std::string_view text);

// The certificate key's 16-byte digest: unkeyed BLAKE2s-128 of content.
[[nodiscard]] std::array<uint8_t, 16> cert_hash(const CertPublicKey& key);

}  // namespace glenwick::handshakecert

template <>
struct fmt::formatter<glenwick::handshakecert::CertPublicKey> : fmt::formatter<std::string_view> {
  auto format(const glenwick::handshakecert::CertPublicKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.fmt(), ctx);
  }
};
