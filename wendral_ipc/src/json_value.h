#pragma once
// The JSON reader behind the settings record and the message set. It parses
// with nlohmann's SAX interface into a small tree that keeps what a map-based
// document loses: object members in order of appearance, duplicates included,
// and the three kinds of JSON number the decoders must tell apart. The decoders
// walk this tree and report errors in one fixed set of forms ("missing field
// `x`", "invalid type: ..., expected ...", ...), completed by the position
// suffix of position_suffix().

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace wendral::ipc {

// Objects and arrays may nest this deep, the outermost counting as one.
inline constexpr size_t kMaxJsonDepth = 127;
// No message or settings file has more than a few values (a settings record is
// thirteen). A node of the tree costs about a hundred bytes, against two bytes
// of text for "0,": these bounds keep a document's tree at a few times the
// size of its text, however it is shaped.
inline constexpr size_t kMaxJsonContainerItems = 64;  // elements of one array or object
inline constexpr size_t kMaxJsonValues = 1024;        // values in one document

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { Null, Boolean, Negative, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;         // Kind::Negative: an integer below 0
  uint64_t uint_value = 0;       // Kind::Unsigned: an integer from 0 up
  std::string text;              // Kind::String: the value; Kind::Float: the source text
  std::vector<JsonValue> items;  // Kind::Array
  std::vector<JsonMember> members;  // Kind::Object, in order
};

// One object member (a vector of pairs would need JsonValue complete before its end).
struct JsonMember {
  std::string first;  // the key
  JsonValue second;   // the value
};

// Parses exactly one JSON value; white space (space, tab, line feed, carriage
// return) may surround it, anything else after it is an error. Errors carry the
// parser's own text (without the offending input, which may be secret),
// "recursion limit exceeded", "too many elements in one sequence or map (more
// than 64)" or "too many values (more than 1024)"; reading stops at the first
// value over a limit. Never throws.
[[nodiscard]] common::Result<JsonValue> parse_json(std::string_view text);

// " at line L column C", naming the last character of the value in `text`
// (where a decoder that reads the whole value first stops reading).
std::string position_suffix(std::string_view text);

// The short description of a value met where another was expected: "null",
// "boolean `true`", "integer `5`", "floating point `7.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const JsonValue& value);

// Decoding error texts.
common::Error invalid_type(const JsonValue& found, std::string_view expected);
common::Error invalid_value(std::string_view found, std::string_view expected);
common::Error invalid_length(size_t count, std::string_view expected);
common::Error missing_field(std::string_view name);
common::Error duplicate_field(std::string_view name);
common::Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "<k> elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(size_t k);

}  // namespace wendral::ipc
