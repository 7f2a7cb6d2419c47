#pragma once
// A peer's (or this client's) software version. It lives below the device layer
// because the tunnel and the peer address record compare against it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace glenwick::noise {

// Three unsigned 16-bit numbers held as one value, major << 32 | minor << 16 |
// patch, and ordered by that value (so 3.10.0 > 3.9.7). The default is 0.0.0,
// which callers read as "unknown".
class ProtocolVersion {
 public:
  constexpr ProtocolVersion() = default;
  constexpr ProtocolVersion(uint16_t major, uint16_t minor, uint16_t patch)
      : value_(uint64_t(major) << 32 | uint64_t(minor) << 16 | patch) {}

  [[nodiscard]] constexpr uint64_t value() const { return value_; }
  [[nodiscard]] constexpr uint16_t major() const { return uint16_t(value_ >> 32); }
  [[nodiscard]] constexpr uint16_t minor() const { return uint16_t(value_ >> 16); }
  [[nodiscard]] constexpr uint16_t patch() const { return uint16_t(value_); }

  // "major.minor.patch" in decimal, no leading zeros.
  [[nodiscard]] std::string to_string() const;
  // The same text appended to `out`, without a temporary.
  void append_to(std::string& out) const;

  friend constexpr bool operator==(ProtocolVersion, ProtocolVersion) = default;
  friend constexpr auto operator<=>(ProtocolVersion, ProtocolVersion) = default;

 private:
  uint64_t value_ = 0;
};

namespace version {

// Reads a version text. Rules: the empty text gives none; the text splits at
// every "." and more than three parts give none; missing parts and empty parts
// read as 0 ("3" is 3.0.0, "3..1" is 3.0.1, "3.6." is 3.6.0); each part is an
// optional "+" and then one or more digits 0-9, nothing else, with a value of at
// most 65535.
[[nodiscard]] std::optional<ProtocolVersion> parse_version(std::string_view text);

}  // namespace version
}  // namespace glenwick::noise

template <>
struct fmt::formatter<glenwick::noise::ProtocolVersion> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::noise::ProtocolVersion& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
