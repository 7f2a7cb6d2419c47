#pragma once
// The logger's level filter and the level text it is built from (the syntax of
// the configuration's logging_level, the --logging-level option and the level
// environment variable):
//
//   level text  := directives [ "/" message-pattern ]
//   directives  := item { "," item }
//   item        := level | target-prefix [ "=" [ level ] ]
//   level       := off | error | warn | info | debug | trace    (any case)
//
// "info,glenwick=warn" passes records of targets starting with "glenwick" up to
// Warn and all others up to Info; "debug/timeout" passes records up to Debug
// whose message contains a match of "timeout". Bad parts are skipped with a
// warning; a filter without directives passes Error only.

#include <memory>
#include <optional>
// g++ 12 reports a false "may be used uninitialized" inside <regex> at -O1
// (clang has no such warning, and would warn about the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace wendral::logger {

using common::log::Level;

struct Directive {
  std::optional<std::string> name;  // a target prefix; none matches every target
  Level level;
  bool operator==(const Directive&) const = default;
};

// Immutable once built; shared between logging threads.
class Filter {
 public:
  // Directives are kept sorted by name length (no name counts as 0), a later
  // directive replacing an earlier one of the same name. No directives at all
  // give the single directive {no name, Error}.
  explicit Filter(const std::vector<Directive>& directives = {},
                  std::optional<std::regex> pattern = std::nullopt);

  // The directive with the longest name that prefixes `target` decides; none: false.
  // Walks the list only: no formatting, no allocation.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // Whether the message pattern (if any) matches somewhere in `message`.
  [[nodiscard]] bool matches(std::string_view message) const;

  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }
  [[nodiscard]] bool has_pattern() const { return pattern_.has_value(); }

 private:
  std::vector<Directive> directives_;
  std::optional<std::regex> pattern_;
};

struct ParsedLevelText {
  std::shared_ptr<const Filter> filter;
  // Each bad part's warning, without the "warning: " / ", ignoring it" frame.
  std::vector<std::string> warnings;
};

[[nodiscard]] ParsedLevelText parse_level_text(std::string_view text);

// parse_level_text, printing each warning on standard error as
// "warning: <text>, ignoring it".
[[nodiscard]] std::shared_ptr<const Filter> filter_from_level_text(std::string_view text);

}  // namespace wendral::logger
