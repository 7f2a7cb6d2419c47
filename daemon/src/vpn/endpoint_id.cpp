#include "daemon/src/vpn/endpoint_id.h"

namespace wendral::vpn {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

common::Unexpected<Exception> parse_error(std::string fault) {
  return ex(ExceptionType::InvalidValue, "Error creating endpoint ID: " + fault);
}

}  // namespace

ExResult<EndpointId> EndpointId::parse(std::string_view text) {
  std::string digits;
  digits.reserve(32);
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  for (size_t i = 0; i < digits.size(); ++i) {
    if (hex_value(digits[i]) < 0) {
      return parse_error(fmt::format(
          "invalid character: expected a hexadecimal digit, found `{}` at {}", digits[i], i + 1));
    }
  }
  if (digits.size() != 32) {
    return parse_error(
        fmt::format("invalid length: expected 32 hexadecimal digits, found {}", digits.size()));
  }
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) {
    bytes[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return EndpointId(bytes);
}

std::string EndpointId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 15]);
  }
  return out;
}

std::string EndpointId::debug_text() const { return "EndpointId { uuid: " + to_string() + " }"; }

}  // namespace wendral::vpn
