/*
 * Two stateless UTF-8 helpers classify bytes by their top bits: one cuts text between characters
 * without validating it, the other checks whole strings strictly.
 */
#include "daemon/src/strings.h"

#include <cstdint>

namespace wendral::strings {

// Stops at the lead byte of character n+1, so "éa" with n = 1 yields the two bytes of "é"; shorter
// text comes back whole.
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

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t len = bytes.size();
  while (i < len) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = b0 & 0x07;
    } else {
      return false;
    }
    // Since i < len, the subtraction cannot wrap.
    if (len - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past
    // U+10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace wendral::strings
