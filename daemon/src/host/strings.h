#pragma once
// Small text helpers shared by the daemon's modules.

#include <cstddef>
#include <string_view>

namespace wendral::strings {

// Shown in place of a private key, password, auth token or Authorization value
// wherever a record would otherwise carry it.
inline constexpr std::string_view kRedacted = "<redacted>";

// The longest prefix of `text` that holds at most `n` characters (UTF-8), cut on
// a character boundary. `text` is taken as UTF-8; a stray continuation byte is
// counted with the character before it.
[[nodiscard]] std::string_view truncate_chars(std::string_view text, size_t n);


}  // namespace wendral::strings
