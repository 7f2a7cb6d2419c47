// The level text (configuration's logging_level, --logging-level, the level
// environment variable): any text gives a filter, bad parts only warnings, and
// the filter answers for any record without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/src/log/log_filter.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace logger = wendral::logger;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const logger::ParsedLevelText parsed = logger::parse_level_text(text);
  if (!parsed.filter) fuzz::fail("no filter");
  const logger::Filter& f = *parsed.filter;
  if (f.directives().empty()) fuzz::fail("a filter without directives");
  if (f.has_pattern() && text.find('/') == std::string_view::npos) {
    fuzz::fail("pattern from nowhere");
  }
  // Kept sorted by name length, so that the longest matching prefix decides.
  size_t previous = 0;
  for (const logger::Directive& d : f.directives()) {
    const size_t n = d.name ? d.name->size() : 0;
    if (n < previous) fuzz::fail("directives out of order");
    previous = n;
    const std::string_view target =
        d.name ? std::string_view(*d.name) : std::string_view("quillfern_libwendral::vpn");
    (void)f.enabled(d.level, target);
    (void)f.enabled(logger::Level::Trace, target);
  }
  for (const std::string_view message :
       {std::string_view(), std::string_view("Connection timeout after 30 s"), text}) {
    (void)f.matches(message);
  }
  return 0;
}
