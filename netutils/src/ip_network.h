#pragma once
// An IP network: an IPv4 or IPv6 address with a prefix length of at most the
// family's width (32 or 128). The address is kept as written, host bits
// included, so a network reads back as it came (10.1.2.3/16 stays 10.1.2.3/16).
// Text form: the address, "/" and the prefix length in decimal. The tunnel's
// allowed IPs, the routes and the subnets behind endpoints all use it (the
// subnet code calls it Subnet).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/ip_address.h"

namespace netutils {

class IpNetwork {
 public:
  // 0.0.0.0/0
  constexpr IpNetwork() = default;

  // None when the prefix is longer than the family's width.
  [[nodiscard]] static std::optional<IpNetwork> make(common::IpAddress address, uint8_t prefix);
  // The network of one address: /32 or /128.
  [[nodiscard]] static IpNetwork host(common::IpAddress address);
  // "address/prefix" as a whole: an address common::IpAddress::parse accepts,
  // one "/", then one to three decimal digits up to the family's width.
  [[nodiscard]] static std::optional<IpNetwork> parse(std::string_view text);
  // The same, IPv4 only.
  [[nodiscard]] static std::optional<IpNetwork> parse_v4(std::string_view text);

  [[nodiscard]] constexpr const common::IpAddress& address() const { return address_; }
  [[nodiscard]] constexpr uint8_t prefix() const { return prefix_; }
  [[nodiscard]] constexpr bool is_v4() const { return address_.is_v4(); }
  [[nodiscard]] constexpr bool is_v6() const { return address_.is_v6(); }

  // "10.1.0.0/16", "fd00::/8".
  [[nodiscard]] std::string to_string() const;

  // By family, address bytes, then prefix.
  friend constexpr bool operator==(const IpNetwork&, const IpNetwork&) = default;
  friend constexpr auto operator<=>(const IpNetwork&, const IpNetwork&) = default;

 private:
  constexpr IpNetwork(common::IpAddress address, uint8_t prefix)
      : address_(address), prefix_(prefix) {}

  common::IpAddress address_;
  uint8_t prefix_ = 0;
};

using Subnet = IpNetwork;

}  // namespace netutils

template <>
struct fmt::formatter<netutils::IpNetwork> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const netutils::IpNetwork& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.to_string(), ctx);
  }
};

template <>
struct std::hash<netutils::IpNetwork> {
  size_t operator()(const netutils::IpNetwork& n) const noexcept {
    size_t h = n.prefix();
    for (uint8_t b : n.address().bytes()) h = h * 131 + b;
    return h ^ (n.is_v6() ? 0x9e3779b9u : 0);
  }
};
