#include "common/unicode.h"

#include <cstdint>

namespace common {
namespace {

struct Decoded {
  char32_t code = 0;
  size_t length = 0;  // bytes taken; 0 never happens
  bool valid = false;
};

// Decodes the sequence at the start of `s` (not empty). An invalid sequence is
// reported with the length of its longest valid-looking prefix (at least 1), so
// the caller replaces that prefix by one U+FFFD, as Unicode's "maximal subpart"
// practice recommends.
Decoded decode_one(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t code;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return {0, i, false};
    const auto b = static_cast<uint8_t>(s[i]);
    const uint8_t min = i == 1 ? lo : 0x80;
    const uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, i, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, i, true};
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (!d.valid || !is_white_space(d.code)) out.append(text.substr(0, d.length));
    text.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_one(text.substr(pos));
    if (!d.valid || !is_white_space(d.code)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

bool next_code_point(std::string_view text, size_t& pos, char32_t& code_point) {
  if (pos >= text.size()) return false;
  const Decoded d = decode_one(text.substr(pos));
  if (!d.valid) return false;
  code_point = d.code;
  pos += d.length;
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.valid) {
      out.append(text.substr(0, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(d.length);
  }
  return out;
}

}  // namespace common
