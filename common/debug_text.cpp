/*
 * Renders text and bytes in the escaped notation of the log lines. debug_quoted works on bytes
 * rather than characters, and debug_quoted_prefix only picks the cut and leaves the escaping to
 * it.
 */
#include "common/debug_text.h"

namespace common {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // char may be signed; unsigned values keep bytes from 0x80 up from passing the c < 0x20 test.
    const auto c = static_cast<uint8_t>(ch);
    // C1 control characters (U+0080..U+009F, UTF-8 C2 80..C2 9F) are escaped too.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<uint8_t>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quoted_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return debug_quoted(text);
  // For "aéb" (61 C3 A9 62) and limit 2, text[2] is a continuation byte, so cut drops to 1 and
  // only "a" is quoted.
  size_t cut = limit;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", debug_quoted(text.substr(0, cut)), text.size());
}

std::string debug_bytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{}", bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace common
