#pragma once
// Request bodies the daemon sends the control service: compact JSON with the
// members in ascending order of their names. Texts taken from data have each
// double quote replaced by an underscore first, as the service expects.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wendral::network {

// The text with every '"' replaced by '_'.
[[nodiscard]] std::string underscore_quotes(std::string_view text);

// The object as compact JSON text, members sorted by name; bytes that are not
// UTF-8 become U+FFFD.
[[nodiscard]] std::string compact_json(const nlohmann::json& object);

}  // namespace wendral::network
