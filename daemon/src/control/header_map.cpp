/*
 * Keeps headers in one flat vector scanned from the front, so order and repeated names survive.
 * Names are lower-cased by set and append on the way in. Lookups and erase fold case while
 * comparing, so callers may pass a name in any case.
 */
#include "daemon/src/control/header_map.h"

#include <algorithm>

namespace wendral::network {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // An explicit range instead of tolower keeps the result independent of the locale.
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many bytes from b as a
  // holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

void HeaderMap::set(std::string_view name, std::string value) {
  std::string key = ascii_lower(name);
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  // The search starts after first, so the updated entry stays: a=1, b=2, a=3 becomes a=9, b=2
  // after set("a", "9").
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

void HeaderMap::append(std::string_view name, std::string value) {
  entries_.emplace_back(ascii_lower(name), std::move(value));
}

void HeaderMap::erase(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return ascii_iequals(e.first, name); }),
                 entries_.end());
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (ascii_iequals(key, name)) out.push_back(value);
  }
  return out;
}

}  // namespace wendral::network
