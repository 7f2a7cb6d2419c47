#pragma once
// IP and socket addresses as plain values, for results the tunnel hands to the
// device (inner source addresses, STUN mapped addresses, probe addresses). No
// sockets here: the device converts them at its edge.

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace glenwick::noise {

class IpAddr {
 public:
  enum class Family : uint8_t { V4, V6 };

  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::array<uint8_t, 4> octets);
  static IpAddr v6(std::array<uint8_t, 16> octets);

  [[nodiscard]] Family family() const { return family_; }
  [[nodiscard]] bool is_v4() const { return family_ == Family::V4; }
  // Network order; an IPv4 address uses the first 4 bytes, the rest are zero.
  [[nodiscard]] const std::array<uint8_t, 16>& octets() const { return octets_; }
  // "192.0.2.1" or the RFC 5952 text of an IPv6 address.
  [[nodiscard]] std::string to_string() const;

  bool operator==(const IpAddr&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> octets_{};
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;

  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  [[nodiscard]] std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

}  // namespace glenwick::noise

template <>
struct fmt::formatter<glenwick::noise::IpAddr> : fmt::formatter<std::string> {
  auto format(const glenwick::noise::IpAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<glenwick::noise::SocketAddr> : fmt::formatter<std::string> {
  auto format(const glenwick::noise::SocketAddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(a.to_string(), ctx);
  }
};
