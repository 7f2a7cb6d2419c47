/*
 * Holds the 32 key bytes by value, so copies are independent and equality compares the bytes; the
 * formatter at the end goes through the class's own text form.
 */
#pragma once
// An X25519 public key (RFC 7748 u-coordinate, 32 bytes). Copyable value.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

namespace glenwick::handshakecert {

class PublicKey {
 public:
  // Without the fill, a default key would hold indeterminate bytes.
  PublicKey() { bytes_.fill(0); }
  explicit PublicKey(std::span<const uint8_t, 32> bytes);

  [[nodiscard]] const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  [[nodiscard]] std::span<const uint8_t, 32> as_bytes() const { return bytes_; }

  bool operator==(const PublicKey&) const = default;

  // "PublicKey([1, 2, ...])": the 32 bytes as decimal numbers.
  [[nodiscard]] std::string fmt() const;

 private:
  std::array<uint8_t, 32> bytes_;
};

}  // namespace glenwick::handshakecert

template <>
struct fmt::formatter<glenwick::handshakecert::PublicKey> : fmt::formatter<std::string_view> {
  auto format(const glenwick::handshakecert::PublicKey& k, fmt::format_context& ctx) const {
    // The temporary string lives until the call returns, so the view of it stays valid.
    return fmt::formatter<std::string_view>::format(k.fmt(), ctx);
  }
};
