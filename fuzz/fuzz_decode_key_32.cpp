/*
 * Passes arbitrary text to decode_key_32 and accepts whatever result it returns.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pq_glenwick/src/serialization/decode_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating NUL, so size must bound the view.
  auto k = glenwick::serialization::decode_key_32(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)k;
  return 0;
}
