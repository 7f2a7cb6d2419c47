/*
 * Runs the same input separately through the frame header, message and config parsers.
 */
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wendral_ipc/src/config.h"
#include "wendral_ipc/src/ipc.h"
#include "wendral_ipc/src/message.h"

using namespace wendral::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fixed-extent span needs kFrameHeaderSize readable bytes; shorter input still reaches the
  // text parsers.
  if (size >= kFrameHeaderSize) {
    auto len = parse_frame_header(std::span<const uint8_t, kFrameHeaderSize>(data, kFrameHeaderSize));
    if (len && *len > kMaxFrameBody) __builtin_trap();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = Message::deserialize(text);
  if (message) {
    // What was read must be written and read back to the same message.
    auto json = message->serialize();
    if (!json) __builtin_trap();
    auto again = Message::deserialize(*json);
    // Equality is judged on the two JSON texts, so serializing must be deterministic.
    if (!again || again->serialize() != json) __builtin_trap();
  }
  auto config = Config::from_json(text);
  (void)config;
  return 0;
}
