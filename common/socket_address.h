#pragma once
// An IP address with a port; an IPv6 one also carries flow information and a
// scope identifier (both zero unless set). Text forms: "192.0.2.1:51820" and
// "[2001:db8::1]:51820", with "%" and the decimal scope inside the brackets
// when the scope is not zero ("[fe80::1%2]:51820").

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/ip_address.h"

namespace common {

class SocketAddress {
 public:
  constexpr SocketAddress() = default;  // 0.0.0.0:0
  constexpr SocketAddress(IpAddress ip, uint16_t port) : ip_(ip), port_(port) {}
  // Flow information and scope are kept for IPv6 only (zero for IPv4).
  constexpr SocketAddress(IpAddress ip, uint16_t port, uint32_t flowinfo, uint32_t scope_id)
      : ip_(ip),
        port_(port),
        flowinfo_(ip.is_v6() ? flowinfo : 0),
        scope_id_(ip.is_v6() ? scope_id : 0) {}

  // "a.b.c.d:port" or "[ipv6]:port" / "[ipv6%scope]:port". The port (0..65535) and
  // the scope (32-bit) are decimal digits only; leading zeros are accepted there.
  // The port is required. Nothing else is accepted (no white space, no host names).
  [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view text);

  [[nodiscard]] constexpr const IpAddress& ip() const { return ip_; }
  [[nodiscard]] constexpr uint16_t port() const { return port_; }
  [[nodiscard]] constexpr uint32_t flowinfo() const { return flowinfo_; }
  [[nodiscard]] constexpr uint32_t scope_id() const { return scope_id_; }
  [[nodiscard]] constexpr bool is_v4() const { return ip_.is_v4(); }
  [[nodiscard]] constexpr bool is_v6() const { return ip_.is_v6(); }

  [[nodiscard]] std::string to_string() const;
  // The same text appended to `out`, without a temporary.
  void append_to(std::string& out) const;

  // Equal when family, address bytes, port and (IPv6) flow information and scope
  // are all equal.
  friend constexpr bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend constexpr auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

 private:
  IpAddress ip_;
  uint16_t port_ = 0;
  uint32_t flowinfo_ = 0;
  uint32_t scope_id_ = 0;
};

}  // namespace common

template <>
struct fmt::formatter<common::SocketAddress> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const common::SocketAddress& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
