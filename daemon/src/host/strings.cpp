/*
 * Cuts UTF-8 text by characters, reads decimal integers strictly and lower-cases text through ICU.
 * The unsigned parsers share one digit loop that takes the type's maximum, and the signed one
 * hands it the magnitude once the minus is off. A bad number gives nullopt, while text that cannot
 * be lower-cased comes back unchanged. No state is kept between calls.
 */
#include "daemon/src/host/strings.h"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace wendral::strings {

std::string_view truncate_chars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation of the current character
    // The cut waits for the lead byte after the n-th character, so that character keeps its
    // continuation bytes: "aéb" with n = 2 stops at i = 3, the "b".
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

namespace {

// Digits only after one optional "+", at most `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = uint64_t(c - '0');
    // Tested before multiplying, so nothing wraps even for UINT64_MAX. With max 65535 and value
    // 6553, a digit 5 passes (65530 / 10 = 6553) and a 6 fails (65529 / 10 = 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<uint16_t> parse_u16(std::string_view text) {
  const auto v = parse_unsigned(text, UINT16_MAX);
  return v ? std::optional<uint16_t>(uint16_t(*v)) : std::nullopt;
}

std::optional<uint8_t> parse_u8(std::string_view text) {
  const auto v = parse_unsigned(text, UINT8_MAX);
  return v ? std::optional<uint8_t>(uint8_t(*v)) : std::nullopt;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  const auto v = parse_unsigned(text, UINT32_MAX);
  return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
}

std::optional<uint64_t> parse_u64(std::string_view text) { return parse_unsigned(text, UINT64_MAX); }

std::optional<int64_t> parse_i64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) {
    text.remove_prefix(1);
    // parse_unsigned() accepts a leading plus itself, which would let "-+5" through.
    if (text.starts_with('+')) return std::nullopt;
  }
  const auto v = parse_unsigned(text, uint64_t(INT64_MAX) + (negative ? 1 : 0));
  if (!v) return std::nullopt;
  // The magnitude of INT64_MIN does not fit int64_t, so it cannot be converted and negated like
  // the rest.
  if (negative) return *v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(*v);
  return int64_t(*v);
}

std::string to_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(
      ucasemap_open("", U_FOLD_CASE_DEFAULT, &status), &ucasemap_close);
  if (U_FAILURE(status) || text.size() > size_t(std::numeric_limits<int32_t>::max() / 3)) {
    return std::string(text);  // no case data or an absurd length: leave it as it is
  }
  // Lower-casing grows a text by at most half (U+0130 -> "i" U+0307); the
  // second pass is only a safety net.
  std::string out(text.size() * 3 / 2 + 4, '\0');
  int32_t n = 0;
  for (int pass = 0; pass < 2; ++pass) {
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), out.data(), int32_t(out.size()), text.data(),
                             int32_t(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    // On overflow ICU returns the length it needs, so the second pass has room.
    out.resize(size_t(n));
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(size_t(n));
  return out;
}

}  // namespace wendral::strings
