#pragma once
// Request bodies the daemon sends the control service: compact JSON with the
// members in ascending order of their names. Texts taken from data have each
// double quote replaced by an underscore first, as the service expects. And
// the one reader of the JSON the control service sends back.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace wendral::network {

// The text with every '"' replaced by '_'.
[[nodiscard]] std::string underscore_quotes(std::string_view text);

// The object as compact JSON text, members sorted by name; bytes that are not
// UTF-8 become U+FFFD.
[[nodiscard]] std::string compact_json(const nlohmann::json& object);

// Reads one JSON document that came from outside (white space may surround
// it). Objects and arrays may nest at most wendral::ipc::kMaxJsonDepth deep,
// the limit of every JSON the daemon reads: a deeper document would cost a
// stack frame per level in every later copy, comparison or dump. A text with
// a NUL byte is refused. Errors are the parser's own text, "recursion limit
// exceeded" or "NUL byte in JSON"; never throws.
[[nodiscard]] common::Result<nlohmann::json> parse_outside_json(std::string_view text);

}  // namespace wendral::network
