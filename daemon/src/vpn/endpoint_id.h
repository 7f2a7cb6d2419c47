#pragma once
// The identifier of an endpoint (this device or a peer): a UUID of 16 bytes,
// compared and hashed by its bytes. Text form (log lines, device API values,
// file contents): the hyphenated lower-case UUID, 36 characters.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "daemon/src/exception.h"

namespace wendral::vpn {

class EndpointId {
 public:
  constexpr EndpointId() = default;
  explicit constexpr EndpointId(std::array<uint8_t, 16> bytes) : bytes_(bytes) {}

  // Every "-" is dropped; the rest must be exactly 32 hexadecimal digits
  // (either case). Otherwise InvalidValue "Error creating endpoint ID: {fault}".
  // Logs nothing.
  [[nodiscard]] static ExResult<EndpointId> parse(std::string_view text);

  [[nodiscard]] constexpr const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
  [[nodiscard]] std::string to_string() const;
  // EndpointId { uuid: 1b4e28ba-2fa1-11d2-883f-0016d3cca427 }
  [[nodiscard]] std::string debug_text() const;

  friend constexpr bool operator==(const EndpointId&, const EndpointId&) = default;
  friend constexpr auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace wendral::vpn

template <>
struct std::hash<wendral::vpn::EndpointId> {
  size_t operator()(const wendral::vpn::EndpointId& id) const noexcept {
    size_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};

template <>
struct fmt::formatter<wendral::vpn::EndpointId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wendral::vpn::EndpointId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
