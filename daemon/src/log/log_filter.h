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
// warning; a filter without directives passes Error only. A text that lets no
// Error record of the daemon's own targets through (a number such as "3", or
// a word such as "verbose", is read as a target name) is kept, with a warning
// that the log stays empty; "off" alone is taken at its word.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/result.h"

namespace re2 {
class RE2;
}

namespace wendral::logger {

using common::log::Level;

// A message pattern: RE2 syntax, compiled by RE2, which matches in time
// linear in the message and needs no recursion, so no pattern or message can
// exhaust a thread's stack. Patterns larger than the engine's memory budget
// are refused when compiled.
class MessagePattern {
 public:
  // The compiled pattern, or RE2's reason for refusing it.
  [[nodiscard]] static common::Result<MessagePattern> compile(std::string_view text);
  // Whether the pattern matches somewhere in `message`.
  [[nodiscard]] bool search(std::string_view message) const;

 private:
  explicit MessagePattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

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
                  std::optional<MessagePattern> pattern = std::nullopt);

  // The directive with the longest name that prefixes `target` decides; none: false.
  // Walks the list only: no formatting, no allocation.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  // Whether the message pattern (if any) matches somewhere in `message`.
  [[nodiscard]] bool matches(std::string_view message) const;

  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }
  [[nodiscard]] bool has_pattern() const { return pattern_.has_value(); }

 private:
  std::vector<Directive> directives_;
  std::optional<MessagePattern> pattern_;
};

struct ParsedLevelText {
  std::shared_ptr<const Filter> filter;
  // Each bad part's warning, without the "warning: " / ", ignoring it" frame.
  std::vector<std::string> warnings;
  // The text had a message pattern that the engine refused: `filter` has no
  // pattern. A filter already in use should be kept rather than replaced by it.
  bool pattern_refused = false;
  // The text is kept but lets no Error record of the daemon's own targets
  // through: why, without the "warning: " frame.
  std::optional<std::string> silences_errors;
};

// The roots of the daemon's own log targets ("quillfern_libwendral::vpn").
inline constexpr std::string_view kOwnTargets[] = {"quillfern_libwendral", "glenwick",
                                                   "wendral_ipc", "panic"};

[[nodiscard]] ParsedLevelText parse_level_text(std::string_view text);

// Prints each warning on standard error as "warning: <text>, ignoring it",
// then `silences_errors` as "warning: <text>".
void print_warnings(const ParsedLevelText& parsed);

// parse_level_text, printing its warnings.
[[nodiscard]] std::shared_ptr<const Filter> filter_from_level_text(std::string_view text);

}  // namespace wendral::logger
