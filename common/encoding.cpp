/*
 * Converts byte strings to and from hex and base64 text. Encoding has no error result, while
 * decoding stops at the first fault and returns its message. base64_decode and base64_valid both
 * run base64_read and differ only in what they do with each byte, so they accept the same texts.
 */
#include "common/encoding.h"

#include <array>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of kB64. Every other byte maps to -1, '=' included, so misplaced padding is caught
// by the lookup.
constexpr std::array<int8_t, 256> make_b64_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[uint8_t(kB64[i])] = int8_t(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out;
  hex_append(out, bytes);
  return out;
}

// Grows the string once, then fills the new part in place, high half first: 0xAF adds "af".
void hex_append(std::string& out, std::span<const uint8_t> bytes) {
  const size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  char* text = out.data() + start;
  for (const uint8_t b : bytes) {
    *text++ = kHex[b >> 4];
    *text++ = kHex[b & 15];
  }
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("odd length hex text");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex character");
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, which gives 19,
    // 22, 5, 46 and so "TWFu".
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Looks only at the length and the last two characters, so a result of 0 or more doesn't mean the
// text decodes. "TQ==" gives 3 - 2 = 1.
int64_t base64_decoded_length(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  int64_t n = int64_t(text.size() / 4) * 3;
  if (!text.empty() && text.back() == '=') --n;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --n;
  return n;
}

namespace {

// The one base64 reader: hands each decoded byte to `emit`; the error text of
// the first fault.
template <class Emit>
const char* base64_read(std::string_view text, Emit&& emit) {
  if (text.size() % 4 != 0) return "invalid base64 length";
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return "invalid base64 padding";
      v[k] = kB64Table[uint8_t(c)];
      if (v[k] < 0) return "invalid base64 character";
    }
    if (pad == 1 && text[i + 3] != '=') return "invalid base64 padding";
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // The bits that padding cuts off must be zero, so each byte string has just one accepted text.
    // "TQ==" passes; "TR==" decodes to the same byte but leaves 0x1000 in w and is refused.
    if ((pad == 1 && (w & 0xFF) != 0) || (pad == 2 && (w & 0xFFFF) != 0)) {
      return "non-canonical base64";
    }
    // Bytes of earlier groups have already been emitted when a later group fails, so a caller must
    // discard them on a fault, as base64_decode does.
    emit(uint8_t(w >> 16));
    if (pad < 2) emit(uint8_t(w >> 8));
    if (pad < 1) emit(uint8_t(w));
  }
  return nullptr;
}

}  // namespace

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  if (const char* fault = base64_read(text, [&](uint8_t b) { out.push_back(b); })) {
    return fail(fault);
  }
  return out;
}

bool base64_valid(std::string_view text) {
  return base64_read(text, [](uint8_t) {}) == nullptr;
}

}  // namespace common
