/*
 * Decodes UTF-8 by hand, one code point per call, and builds the validity check on that decoder; a
 * separate byte-wise loop escapes text for logs. Nothing here keeps state: the caller's position
 * carries a scan from one call to the next.
 */
#include "wendral_ipc/src/text.h"

#include <fmt/format.h>

namespace wendral::ipc {

bool next_code_point(std::string_view text, size_t& pos, uint32_t& code_point) {
  const size_t n = text.size();
  if (pos >= n) return false;
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) {
    code_point = b0;
    pos += 1;
    return true;
  }
  size_t len = 0;
  uint32_t cp = 0;
  // The smallest value that needs this length. Anything below it is overlong: C0 80 decodes to 0,
  // under 0x80, and is refused.
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
  if (n - pos < len) return false;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  code_point = cp;
  pos += len;
  return true;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  uint32_t cp = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos, cp)) return false;
  }
  return true;
}

bool is_unicode_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace wendral::ipc
