/*
 * Decodes a 32-byte key from hex or base64 text. The length alone picks the decoder, and
 * decode_hex relies on that choice to index all 64 characters without bounds checks. Decoded bytes
 * go into SecretArray holders, and a failure comes back as one of three fixed messages.
 */
#include "pq_glenwick/src/serialization/decode_key.h"

#include <cstdint>
#include <cstring>

namespace glenwick::serialization {
namespace {

constexpr const char* kIllegalSize = "Illegal key size";
constexpr const char* kIllegalChar = "Illegal character in key";
constexpr const char* kIllegalLen = "Illegal decoded key len";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

common::Result<common::SecretArray<32>> decode_hex(std::string_view text) {
  common::SecretArray<32> key;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return common::fail(kIllegalChar);
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

// text is 43 (no padding) or 44 characters (with "=" or "==" padding, or none,
// which holds 33 bytes).
common::Result<common::SecretArray<32>> decode_base64(std::string_view text) {
  size_t data_len = text.size();
  if (text.size() == 44) {
    // An "=" in the second-last place alone stays in the data and fails as an illegal character.
    // With "==", 42 characters give 252 bits, which is only 31 whole bytes, so no key results.
    if (text[43] == '=') data_len = text[42] == '=' ? 42 : 43;
  }
  // Up to 33 bytes; a wiping holder, as a key may be in it.
  common::SecretArray<33> out;
  size_t out_len = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return common::fail(kIllegalChar);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // 43 characters carry 258 bits: 32 bytes and 2 bits left over. 44 without padding carry 264
    // bits, or 33 bytes, which is why out has an extra byte.
    if (bits >= 8) {
      bits -= 8;
      out[out_len++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // Bits left over in the last character must be zero (canonical form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return common::fail(kIllegalChar);
  acc = 0;
  // Comes after the leftover-bit check, so text that fails both is reported as an illegal
  // character.
  if (out_len != 32) return common::fail(kIllegalLen);
  return common::SecretArray<32>(std::span<const uint8_t, 32>(out.data(), 32));
}

}  // namespace

common::Result<common::SecretArray<32>> decode_key_32(std::string_view text) {
  switch (text.size()) {
    case 64:
      return decode_hex(text);
    case 43:
    case 44:
      return decode_base64(text);
    default:
      return common::fail(kIllegalSize);
  }
}

}  // namespace glenwick::serialization
