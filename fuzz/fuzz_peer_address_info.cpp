#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pq_glenwick/src/noise/peer_address_info.h"

using glenwick::noise::PeerAddressInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::WallTime now{1'700'000'000'000'000'000};
  auto info = PeerAddressInfo::from_text(
      std::string_view(reinterpret_cast<const char*>(data), size), now);
  if (!info) return 0;
  // What was read must be written back to a text that reads the same.
  auto again = PeerAddressInfo::from_text(info->to_text(), now);
  if (!again || !(*again == *info)) __builtin_trap();
  return 0;
}
