#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = common::base64_decode(text);
  // A text that decodes must be the canonical encoding of what it decodes to.
  if (b && common::base64_encode(*b) != text) __builtin_trap();
  auto h = common::hex_decode(text);
  if (h && h->size() * 2 != text.size()) __builtin_trap();
  return 0;
}
