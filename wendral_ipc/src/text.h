#pragma once
// Text helpers shared by the settings record, the message set and the socket
// transport: UTF-8 checks and the quoted form used in debug and log texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendral::ipc {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(uint32_t code_point);

// Decodes the code point at `text[pos]` and advances `pos`; returns false (and
// leaves `pos`) on a malformed sequence.
[[nodiscard]] bool next_code_point(std::string_view text, size_t& pos, uint32_t& code_point);

// The text between double quotes with backslash escapes (\" \\ \n \r \t \0 and
// \u{hex} for other control characters), so a log line stays one line.
std::string debug_quote(std::string_view text);

}  // namespace wendral::ipc
