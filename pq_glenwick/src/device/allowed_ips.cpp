/*
 * Converts a range between its "address/prefix" text and an AllowedIp; parse returns a failure
 * result for bad text, and to_string writes the form parse reads.
 */
#include "pq_glenwick/src/device/allowed_ips.h"

namespace glenwick::device {

common::Result<AllowedIp> AllowedIp::parse(std::string_view text) {
  const auto invalid = [] { return common::fail("Invalid IP format"); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return invalid();
  }
  const auto addr = common::IpAddress::parse(text.substr(0, slash));
  if (!addr) return invalid();
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty()) return invalid();
  unsigned cidr = 0;
  for (const char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    cidr = cidr * 10 + unsigned(c - '0');
    // Checked after every digit, so a long run of digits is refused before cidr can overflow.
    // Leading zeros pass: "/024" gives 24.
    if (cidr > addr->max_prefix()) return invalid();
  }
  return AllowedIp{*addr, static_cast<uint8_t>(cidr)};
}

std::string AllowedIp::to_string() const { return fmt::format("{}/{}", addr.to_string(), cidr); }

}  // namespace glenwick::device
