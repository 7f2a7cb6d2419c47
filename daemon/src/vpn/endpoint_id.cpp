/*
 * Converts endpoint identifiers between text and their 16 bytes; parse accepts more spellings than
 * to_string writes, so parsing and printing normalises the text.
 */
#include "daemon/src/vpn/endpoint_id.h"

#include <algorithm>

#include "common/encoding.h"

namespace wendral::vpn {
namespace {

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
  // Counted before decoding, so a wrong length is reported ahead of a bad digit, and the 16
  // decoded bytes exactly fill the array below.
  if (digits.size() != 32) {
    return parse_error(
        fmt::format("invalid length: expected 32 hexadecimal digits, found {}", digits.size()));
  }
  const auto decoded = common::hex_decode(digits);
  if (!decoded) return parse_error(decoded.error().message);
  std::array<uint8_t, 16> bytes{};
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return EndpointId(bytes);
}

std::string EndpointId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens make 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 15]);
  }
  return out;
}

std::string EndpointId::debug_text() const { return "EndpointId { uuid: " + to_string() + " }"; }

}  // namespace wendral::vpn
