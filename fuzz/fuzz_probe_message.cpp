/*
 * Runs the probe message parser on raw input; any result, refusal included, is accepted.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "pq_glenwick/src/noise/probe_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = glenwick::noise::parse_probe_message(std::span<const uint8_t>(data, size));
  (void)message;
  return 0;
}
