#pragma once
// Small text helpers shared by the daemon's modules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendral::strings {

// Shown in place of a private key, password, auth token or Authorization value
// wherever a record would otherwise carry it.
inline constexpr std::string_view kRedacted = "<redacted>";

// The longest prefix of `text` that holds at most `n` characters (UTF-8), cut on
// a character boundary. `text` is taken as UTF-8; a stray continuation byte is
// counted with the character before it.
[[nodiscard]] std::string_view truncate_chars(std::string_view text, size_t n);

// Decimal 0 to 65535 with one optional leading "+" (no sign, blank or other
// character besides).
[[nodiscard]] std::optional<uint16_t> parse_u16(std::string_view text);
// The same rule up to the type's maximum.
[[nodiscard]] std::optional<uint8_t> parse_u8(std::string_view text);
[[nodiscard]] std::optional<uint32_t> parse_u32(std::string_view text);
[[nodiscard]] std::optional<uint64_t> parse_u64(std::string_view text);
// Signed 64-bit: one optional leading "+" or "-", then digits, no overflow.
[[nodiscard]] std::optional<int64_t> parse_i64(std::string_view text);

// Unicode lower-casing (ICU's full mapping, the same for every locale: "Ä" ->
// "ä", "ΣΑΣ" -> "σας", "İ" -> "i̇"). Bytes that are not valid UTF-8 pass
// unchanged.
[[nodiscard]] std::string to_lower(std::string_view text);


}  // namespace wendral::strings
