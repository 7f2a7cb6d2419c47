#include <cstddef>
#include <cstdint>
#include <span>

#include "pq_glenwick/src/noise/stun_message.h"

using namespace glenwick::noise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = parse_stun_message(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  // Every attribute value goes through the value decoders as the receivers use them.
  for (const auto& attr : message->attributes) {
    (void)decode_stun_address(attr.value);
    (void)decode_stun_xor_address(attr.value, message->transaction_id);
  }
  return 0;
}
