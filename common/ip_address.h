#pragma once
// An IPv4 or IPv6 address as a plain value: parsing of the standard texts,
// the canonical text forms (dotted quad; RFC 5952 for IPv6), ordering and prefix
// masking. No scope and no port: those belong to SocketAddress.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

enum class IpFamily : uint8_t { kV4 = 4, kV6 = 6 };

class IpAddress {
 public:
  // 0.0.0.0
  constexpr IpAddress() = default;

  static constexpr IpAddress v4(std::array<uint8_t, 4> octets) {
    IpAddress a;
    for (size_t i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
    return a;
  }
  // From the 32-bit value in host order (0xC0A80001 is 192.168.0.1).
  static constexpr IpAddress v4(uint32_t value) {
    return v4({uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
  }
  static constexpr IpAddress v6(std::array<uint8_t, 16> octets) {
    IpAddress a;
    a.family_ = IpFamily::kV6;
    a.bytes_ = octets;
    return a;
  }

  // Dotted-quad IPv4 (four decimal octets, each 0..255 without leading zeros) or
  // IPv6 text (RFC 4291 section 2.2: up to eight hexadecimal groups of one to four
  // digits in either case, at most one "::", an optional dotted-quad tail). No
  // brackets, no scope, no surrounding white space.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);
  [[nodiscard]] static std::optional<IpAddress> parse_v4(std::string_view text);
  [[nodiscard]] static std::optional<IpAddress> parse_v6(std::string_view text);

  [[nodiscard]] constexpr IpFamily family() const { return family_; }
  [[nodiscard]] constexpr bool is_v4() const { return family_ == IpFamily::kV4; }
  [[nodiscard]] constexpr bool is_v6() const { return family_ == IpFamily::kV6; }
  // The 4 or 16 address bytes in network order.
  [[nodiscard]] std::span<const uint8_t> bytes() const {
    return {bytes_.data(), is_v4() ? size_t{4} : size_t{16}};
  }
  // The IPv4 address as a host-order value; 0 for IPv6.
  [[nodiscard]] constexpr uint32_t v4_value() const {
    if (!is_v4()) return 0;
    return uint32_t(bytes_[0]) << 24 | uint32_t(bytes_[1]) << 16 | uint32_t(bytes_[2]) << 8 |
           uint32_t(bytes_[3]);
  }
  // 32 or 128.
  [[nodiscard]] constexpr uint8_t max_prefix() const { return is_v4() ? 32 : 128; }

  // 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address.
  [[nodiscard]] bool is_loopback() const;

  // The address with every bit after the first `prefix` bits cleared; a prefix
  // beyond the family's width keeps every bit.
  [[nodiscard]] IpAddress masked(uint8_t prefix) const;

  // Dotted quad, or RFC 5952 (lower case, no leading zeros, the longest run of two
  // or more zero groups as "::", the first one on a tie; IPv4-mapped addresses as
  // ::ffff: followed by the dotted quad).
  [[nodiscard]] std::string to_string() const;
  // The same text appended to `out`, without a temporary.
  void append_to(std::string& out) const;

  // IPv4 sorts before IPv6; within a family, by the bytes in network order.
  friend constexpr bool operator==(const IpAddress&, const IpAddress&) = default;
  friend constexpr auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  // Declared family first so the defaulted ordering compares it first. Bytes past
  // the fourth are always zero for IPv4.
  IpFamily family_ = IpFamily::kV4;
  std::array<uint8_t, 16> bytes_{};
};

// Whether a URL's host text names this machine's loopback: "localhost" in any
// case, or a loopback address literal (IPv6 in brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace common

template <>
struct fmt::formatter<common::IpAddress> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::IpAddress& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
