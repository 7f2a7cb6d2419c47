#pragma once
// Small Unicode helpers for texts that cross a boundary (device API lines, key
// files, system messages). Texts are UTF-8; nothing here fails on bad input.

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The Unicode White_Space property: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool is_white_space(char32_t c);

// The text with every White_Space character removed, wherever it stands; the
// remaining pieces are joined without separators. Bytes that are not valid
// UTF-8 are kept as they are (a later parse rejects them).
[[nodiscard]] std::string strip_white_space(std::string_view text);

// The text without leading and trailing White_Space characters (inner ones and
// invalid bytes stay).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Decodes the code point at text[pos] and advances pos past it; returns false
// (pos unchanged) at the end or on a malformed sequence.
[[nodiscard]] bool next_code_point(std::string_view text, size_t& pos, char32_t& code_point);

// The text as valid UTF-8: every invalid byte sequence is replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace common
