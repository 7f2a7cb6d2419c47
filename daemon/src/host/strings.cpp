#include "daemon/src/host/strings.h"

#include <cstdint>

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

}  // namespace wendral::strings
