/*
 * Reads variables through interchangeable lookups, one over the process environment and one over a
 * map it owns. Both run the value through the same strict UTF-8 check and report a malformed one
 * as absent, so callers receive well-formed text or nothing.
 */
#include "daemon/src/env.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace wendral::env {

const Lookup& process() {
  static const Lookup lookup = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  return lookup;
}

Lookup fixed(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || !is_valid_utf8(it->second)) return std::nullopt;
    return it->second;
  };
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. UTF-16 surrogates and
    // values past U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace wendral::env
