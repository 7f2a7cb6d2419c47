#include "wendral_ipc/src/json_value.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/debug_text.h"
#include "common/unicode.h"

namespace wendral::ipc {
namespace {

using nlohmann::json;

// Builds the tree; refuses the 128th level of nesting by stopping the parse.
class TreeBuilder {
 public:
  explicit TreeBuilder(JsonValue& root) : root_(root) {}

  bool null() { return put(JsonValue{}); }
  bool boolean(bool v) {
    JsonValue j;
    j.kind = JsonValue::Kind::Boolean;
    j.boolean = v;
    return put(std::move(j));
  }
  bool number_integer(json::number_integer_t v) {
    JsonValue j;
    if (v < 0) {
      j.kind = JsonValue::Kind::Negative;
      j.int_value = v;
    } else {
      j.kind = JsonValue::Kind::Unsigned;
      j.uint_value = static_cast<uint64_t>(v);
    }
    return put(std::move(j));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonValue j;
    j.kind = JsonValue::Kind::Unsigned;
    j.uint_value = v;
    return put(std::move(j));
  }
  bool number_float(json::number_float_t /*v*/, const std::string& source) {
    JsonValue j;
    j.kind = JsonValue::Kind::Float;
    j.text = source;
    return put(std::move(j));
  }
  bool string(std::string& v) {
    JsonValue j;
    j.kind = JsonValue::Kind::String;
    j.text = std::move(v);
    return put(std::move(j));
  }
  bool binary(json::binary_t& /*v*/) { return false; }  // not produced by the text parser
  bool start_object(std::size_t /*n*/) { return open(JsonValue::Kind::Object); }
  bool key(std::string& k) {
    std::vector<JsonMember>& members = stack_.back()->members;
    if (members.size() >= kMaxJsonContainerItems) return too_many_items();
    members.push_back(JsonMember{std::move(k), JsonValue{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) { return open(JsonValue::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // The slot the next value goes into: the root, the last member of the open
  // object (its key came just before) or a new element of the open array.
  JsonValue* slot() {
    if (stack_.empty()) return &root_;
    JsonValue* top = stack_.back();
    if (top->kind == JsonValue::Kind::Object) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool put(JsonValue v) {
    if (!room_for_value()) return false;
    *slot() = std::move(v);
    return true;
  }
  bool open(JsonValue::Kind kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (!room_for_value()) return false;
    JsonValue* s = slot();
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }

  // Checked before a value is stored: the document's count, and the open
  // array's (an object's members are counted as their keys arrive).
  bool room_for_value() {
    if (++values_ > kMaxJsonValues) {
      error_ = fmt::format("too many values (more than {})", kMaxJsonValues);
      return false;
    }
    if (!stack_.empty() && stack_.back()->kind == JsonValue::Kind::Array &&
        stack_.back()->items.size() >= kMaxJsonContainerItems) {
      return too_many_items();
    }
    return true;
  }
  bool too_many_items() {
    error_ = fmt::format("too many elements in one sequence or map (more than {})",
                         kMaxJsonContainerItems);
    return false;
  }

  JsonValue& root_;
  size_t values_ = 0;
  // Pointers into the tree stay valid: a container only grows while it is on
  // top of the stack, and pointers below the top point into finished slots of
  // their parents, which no longer grow while a child is open.
  std::vector<JsonValue*> stack_;
  std::string error_;
};

// nlohmann's texts start with "[json.exception.parse_error.101] " and end with
// "; last read: '<input>'"; the tag means nothing to a reader of the log and the
// echoed input may hold a secret (a token cut off by a syntax error).
std::string clean_parser_text(std::string text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  const auto echo = text.find("; last read:");
  if (echo != std::string::npos) text.erase(echo);
  return text;
}

}  // namespace

common::Result<JsonValue> parse_json(std::string_view text) {
  JsonValue root;
  TreeBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                         json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& e) {
    return common::fail(clean_parser_text(e.what()));
  }
  if (!ok) {
    if (builder.error().empty()) return common::fail(std::string("invalid JSON"));
    return common::fail(clean_parser_text(builder.error()));
  }
  return root;
}

std::string position_suffix(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r')) {
    --end;
  }
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

std::string describe(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Boolean:
      return fmt::format("boolean `{}`", v.boolean);
    case JsonValue::Kind::Negative:
      return fmt::format("integer `{}`", v.int_value);
    case JsonValue::Kind::Unsigned:
      return fmt::format("integer `{}`", v.uint_value);
    case JsonValue::Kind::Float:
      return fmt::format("floating point `{}`", v.text);
    case JsonValue::Kind::String:
      return "string " + common::debug_quoted(v.text);
    case JsonValue::Kind::Array:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "value";
}

common::Error invalid_type(const JsonValue& found, std::string_view expected) {
  return common::Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

common::Error invalid_value(std::string_view found, std::string_view expected) {
  return common::Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

common::Error invalid_length(size_t count, std::string_view expected) {
  return common::Error(fmt::format("invalid length {}, expected {}", count, expected));
}

common::Error missing_field(std::string_view name) {
  return common::Error(fmt::format("missing field `{}`", name));
}

common::Error duplicate_field(std::string_view name) {
  return common::Error(fmt::format("duplicate field `{}`", name));
}

common::Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return common::Error(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

std::string elements_in_sequence(size_t k) {
  return k == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", k);
}

}  // namespace wendral::ipc
