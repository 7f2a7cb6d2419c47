// The event-stream parser over input split into chunks at the first byte's
// choice: whole events must not depend on where the chunks end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/src/events/event_stream_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = size_t(data[0] % 16) + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  wendral::events::EventStreamParser whole;
  wendral::events::EventStreamParser split;
  const auto expected = whole.feed(text);
  std::vector<wendral::events::StreamEvent> got;
  for (size_t at = 0; at < text.size(); at += step) {
    for (auto& e : split.feed(text.substr(at, step))) got.push_back(std::move(e));
  }
  if (got != expected) std::abort();
  return 0;
}
