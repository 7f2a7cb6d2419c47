#pragma once
// Hex and base64 texts of byte strings. Decoders are strict: no white space,
// no missing padding, no non-canonical trailing bits.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

std::string hex_encode(std::span<const uint8_t> bytes);  // lower case
// hex_encode's text appended to `out`, without a temporary.
void hex_append(std::string& out, std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::vector<uint8_t>> hex_decode(std::string_view text);  // either case

// RFC 4648 standard alphabet with padding.
std::string base64_encode(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::vector<uint8_t>> base64_decode(std::string_view text);
// Whether base64_decode would accept the text, without making the bytes.
[[nodiscard]] bool base64_valid(std::string_view text);

// Decoded length of a padded base64 text, or -1 if its length is not a multiple of 4.
int64_t base64_decoded_length(std::string_view text);

// `value` in decimal ("-" for a negative one, no leading zeros) appended to
// `out`: fmt's "{}" of an integer, for texts built in bulk.
template <std::integral T>
void decimal_append(std::string& out, T value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

}  // namespace common
