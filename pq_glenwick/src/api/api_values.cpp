/*
 * Turns value texts into integers, booleans, addresses and bytes, and floats back into text. The
 * integer parsers share one digit loop that takes the target type's maximum, so their final
 * narrowing cast cannot lose bits. The functions keep no state, and a refused text comes back as a
 * failed Result.
 */
#include "pq_glenwick/src/api/api_values.h"

#include <array>
#include <charconv>
#include <limits>

namespace glenwick::device::api {
namespace {

common::Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  // One sign at most: "+" alone is then reported as empty, and "++5" as an invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return common::fail("cannot parse integer from empty string");
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return common::fail("invalid digit found in string");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, so value never passes max. With max 65535 and value
    // 6553, digit 5 gives the limit 6553 and is taken; digit 6 gives 6552 and is refused.
    if (value > (max - digit) / 10) return common::fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

common::Result<uint16_t> parse_u16(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<uint16_t>::max());
  if (!v) return common::fail(v.error());
  return static_cast<uint16_t>(*v);
}

common::Result<uint32_t> parse_u32(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<uint32_t>::max());
  if (!v) return common::fail(v.error());
  return static_cast<uint32_t>(*v);
}

common::Result<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return common::fail("provided string was not `true` or `false`");
}

common::Result<common::SocketAddress> parse_socket_address(std::string_view text) {
  auto parsed = common::SocketAddress::parse(text);
  if (!parsed) return common::fail("invalid socket address syntax");
  return *parsed;
}

common::Result<common::SecretBytes> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return common::fail("Odd number of digits");
  common::SecretBytes out(text.size() / 2);
  const std::span<uint8_t> bytes = out.span();
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // Both digits are checked before the shift, since hex_value marks a bad one with -1. "4F"
    // gives 4 and 15, hence 79. Empty text skips the loop and gives zero bytes.
    if (high < 0 || low < 0) return common::fail("Invalid character");
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

std::string format_float(float value) {
  // Fixed notation without a precision: the shortest text that round-trips.
  std::array<char, 64> text{};
  // 64 characters hold any finite float in this notation: the largest has 39 digits, and the
  // smallest need fewer than 50 characters. No terminating zero is written, so the string is built
  // from the end pointer.
  const auto [end, ec] =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(text.data(), end);
}

}  // namespace glenwick::device::api
