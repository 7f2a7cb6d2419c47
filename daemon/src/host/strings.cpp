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
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::optional<uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return uint16_t(value);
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
    out.resize(size_t(n));
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(size_t(n));
  return out;
}

}  // namespace wendral::strings
