/*
 * Turns a text such as "info,net=debug/timeout" into a Filter that decides which log records pass.
 * parse_level_text splits off the regular expression behind the slash, reads the comma-separated
 * directives and collects warnings instead of failing. The Filter constructor orders the
 * directives so that enabled, walking from the back, meets the longest matching target name first.
 * silenced_errors then questions the finished filter to find a text that would leave the log empty
 * by mistake.
 */
#include "daemon/src/log/log_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

namespace wendral::logger {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Compares whole words, ignoring ASCII case: "WARN" is a level, while "warning" is not and gives
// nullopt.
std::optional<Level> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (word.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// Keeps empty parts and returns at least one, so the caller may use parts[0] even for an empty
// text; "a,,b" gives "a", "" and "b". The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The directive that decides for `target` (as Filter::enabled walks them).
const Directive* deciding(const std::vector<Directive>& directives, std::string_view target) {
  // Must follow the same order and prefix rule as Filter::enabled, or the explanation would name
  // another directive than the one in force. The pointer is valid as long as the vector.
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (!it->name || target.starts_with(*it->name)) return &*it;
  }
  return nullptr;
}

// Why the filter lets no Error record of the daemon's own targets through, or
// none when some pass or every one is switched off by name. The targets looked
// at: the roots, and each directive's own name below a root (a directive for
// "glenwick::noise" decides at least for that target).
std::optional<std::string> silenced_errors(const Filter& filter, std::string_view text,
                                           const std::vector<std::string>& bare_words) {
  std::vector<std::string_view> targets(std::begin(kOwnTargets), std::end(kOwnTargets));
  for (const auto& d : filter.directives()) {
    if (!d.name) continue;
    for (std::string_view root : kOwnTargets) {
      // The "::" keeps out names that merely begin with the same letters as a root. The views
      // pushed here point into the filter's own directives.
      if (*d.name == root || d.name->starts_with(std::string(root) + "::")) {
        targets.push_back(*d.name);
      }
    }
  }
  bool all_off = true;
  for (std::string_view target : targets) {
    // One own target that passes errors is enough for the log to be useful, so nothing is
    // reported.
    if (filter.enabled(Level::Error, target)) return std::nullopt;
    const Directive* d = deciding(filter.directives(), target);
    // No deciding directive is different from a directive with the level off: the first means that
    // nobody named the target, the second that it was silenced on purpose.
    all_off = all_off && d != nullptr && d->level == Level::Off;
  }
  if (all_off) return std::nullopt;
  std::string why =
      fmt::format("logging spec '{}' lets no error record of the daemon through, so the log "
                  "stays empty",
                  text);
  // A misspelt level is the likely cause: "inof" becomes a target at trace level, and own targets
  // that do not start with "inof" are left without a directive.
  for (const auto& word : bare_words) {
    why += fmt::format("; '{}' is read as a log target, not a level (off, error, warn, info, "
                       "debug, trace)",
                       word);
  }
  return why;
}

}  // namespace

common::Result<MessagePattern> MessagePattern::compile(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);     // the caller reports the reason once
  options.set_never_capture(true);   // only whether it matches counts
  // The compiled expression is shared and const, so copies of a MessagePattern do not compile it
  // again.
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) return common::fail(re->error());
  return MessagePattern(std::move(re));
}

bool MessagePattern::search(std::string_view message) const {
  // The match may lie anywhere in the message unless the expression has anchors; an empty
  // expression matches every message.
  return re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *re_);
}

Filter::Filter(const std::vector<Directive>& directives, std::optional<MessagePattern> pattern)
    : pattern_(std::move(pattern)) {
  for (const auto& d : directives) {
    // A later directive for the same target replaces the earlier one: "info,debug" leaves only
    // debug for the unnamed target.
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& e) { return e.name == d.name; });
    if (same != directives_.end()) {
      *same = d;
    } else {
      directives_.push_back(d);
    }
  }
  // With no usable directive, errors still pass for every target.
  if (directives_.empty()) directives_.push_back({std::nullopt, Level::Error});
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     // Unnamed directives count as length 0 and come first, the longest name last.
                     // Two different names of equal length cannot both be prefixes of one target,
                     // so their mutual order does not matter.
                     return (a.name ? a.name->size() : 0) < (b.name ? b.name->size() : 0);
                   });
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    // Names are plain prefixes: "net" also covers "network".
    if (it->name && !target.starts_with(*it->name)) continue;
    // The first match decides alone, even if a shorter name would allow more: with
    // "debug,net=warn" a debug record of "net::tcp" is refused. A record of level Off never
    // passes, though Off <= Off holds.
    return level != Level::Off && uint8_t(level) <= uint8_t(it->level);
  }
  return false;
}

bool Filter::matches(std::string_view message) const {
  return !pattern_ || pattern_->search(message);
}

ParsedLevelText parse_level_text(std::string_view text) {
  ParsedLevelText out;
  const auto parts = split(text, '/');
  // A slash inside the expression also counts, so such a text is dropped as a whole and the
  // default-constructed filter is used.
  if (parts.size() > 2) {
    out.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
    out.filter = std::make_shared<const Filter>();
    return out;
  }

  std::vector<Directive> directives;
  std::vector<std::string> bare_words;  // single words that name no level
  for (std::string_view raw : split(parts[0], ',')) {
    const std::string_view item = trim(raw);
    if (item.empty()) continue;
    const auto words = split(item, '=');
    if (words.size() == 1) {
      if (auto level = parse_level(words[0])) {
        directives.push_back({std::nullopt, *level});
      } else {
        // A single word that is no level names a target and opens it fully. It is remembered so
        // that silenced_errors can point it out.
        directives.push_back({std::string(words[0]), Level::Trace});
        bare_words.emplace_back(words[0]);
      }
    } else if (words.size() == 2) {
      const std::string_view level_word = trim(words[1]);
      // "net=" counts as trace, whereas "net=loud" produces a warning and no directive, leaving
      // the target to the remaining ones.
      if (level_word.empty()) {
        directives.push_back({std::string(words[0]), Level::Trace});
      } else if (auto level = parse_level(level_word)) {
        directives.push_back({std::string(words[0]), *level});
      } else {
        out.warnings.push_back(fmt::format("invalid logging spec '{}'", level_word));
      }
    } else {
      out.warnings.push_back(fmt::format("invalid logging spec '{}'", item));
    }
  }

  std::optional<MessagePattern> pattern;
  if (parts.size() == 2) {
    if (auto compiled = MessagePattern::compile(parts[1])) {
      pattern.emplace(std::move(*compiled));
    } else {
      // The directives stay in force without a message filter, and pattern_refused lets the caller
      // tell this from a text that had no expression.
      out.warnings.push_back(fmt::format("invalid regex filter - {}", compiled.error().message));
      out.pattern_refused = true;
    }
  }
  out.filter = std::make_shared<const Filter>(directives, std::move(pattern));
  // Needs the built filter, in which duplicates are replaced, the fallback is added and the order
  // is set. The message pattern plays no part in this check.
  out.silences_errors = silenced_errors(*out.filter, text, bare_words);
  return out;
}

void print_warnings(const ParsedLevelText& parsed) {
  for (const auto& w : parsed.warnings)
    std::fprintf(stderr, "warning: %s, ignoring it\n", w.c_str());
  if (parsed.silences_errors) {
    // Printed without "ignoring it", because a text that silences errors is still applied as
    // written.
    std::fprintf(stderr, "warning: %s\n", parsed.silences_errors->c_str());
  }
}

std::shared_ptr<const Filter> filter_from_level_text(std::string_view text) {
  auto parsed = parse_level_text(text);
  print_warnings(parsed);
  return std::move(parsed.filter);
}

}  // namespace wendral::logger
