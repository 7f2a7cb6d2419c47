#pragma once
// Building blocks of the debug forms that log lines print: quoted text with
// escapes, byte strings as lists of decimal numbers, optional values as None or
// Some(value). One notation across the code base, so log readers can rely on it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

// The text in double quotes: a backslash before '"' and '\', the escapes \t, \r,
// \n and \0, every other control character (C0, DEL and the C1 range
// U+0080..U+009F) as \u{hex}. Other bytes are copied, so a log line stays one line.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// For texts from outside that may be long (a reply body, an event's data):
// debug_quoted of the whole text when it has at most `limit` bytes, else of
// its first `limit` bytes (fewer, so as not to split a UTF-8 character)
// followed by "... (N bytes)" with the whole text's length.
[[nodiscard]] std::string debug_quoted_prefix(std::string_view text, size_t limit);

// "[1, 2, 3]"; "[]" when empty.
[[nodiscard]] std::string debug_bytes(std::span<const uint8_t> bytes);

// "None", or "Some(" + the value's fmt form + ")".
template <class T>
[[nodiscard]] std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}

}  // namespace common
