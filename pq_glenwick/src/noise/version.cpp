/*
 * Converts a protocol version to and from dotted decimal text. to_string is built on append_to,
 * while parse_version cuts its text at the dots and hands each piece to parse_part, giving up at
 * the first bad one.
 */
#include "pq_glenwick/src/noise/version.h"

#include <array>

#include "common/encoding.h"

namespace glenwick::noise {

std::string ProtocolVersion::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void ProtocolVersion::append_to(std::string& out) const {
  common::decimal_append(out, major());
  out += '.';
  common::decimal_append(out, minor());
  out += '.';
  common::decimal_append(out, patch());
}

namespace version {
namespace {

// An empty part is 0; otherwise an optional "+" and at least one digit.
std::optional<uint16_t> parse_part(std::string_view part) {
  if (part.empty()) return 0;
  if (part.front() == '+') part.remove_prefix(1);
  // Only one sign is stripped, so "+" alone fails here and "++1" fails at the digit check.
  if (part.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 0xFFFF) return std::nullopt;  // stops before any overflow
  }
  return uint16_t(value);
}

}  // namespace

std::optional<ProtocolVersion> parse_version(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::array<uint16_t, 3> parts{};
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    const size_t dot = text.find('.', pos);
    const std::string_view part =
        text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Checked before the part is read, so "1.2.3." is refused: its last dot opens a fourth part,
    // though an empty one.
    if (count == parts.size()) return std::nullopt;
    const auto value = parse_part(part);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return ProtocolVersion(parts[0], parts[1], parts[2]);
}

}  // namespace version
}  // namespace glenwick::noise
