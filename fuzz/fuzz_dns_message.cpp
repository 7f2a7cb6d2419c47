/*
 * Feeds the raw input to the DNS parser as one message, ignoring the result.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/src/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = wendral::dns::parse_dns_message(std::span<const uint8_t>(data, size));
  (void)reply;
  return 0;
}
