#include "daemon/src/control/json_body.h"

#include <algorithm>
#include <cstddef>

#include "wendral_ipc/src/json_value.h"

namespace wendral::network {
namespace {

using nlohmann::json;

// nlohmann's own tree builder behind a nesting count: the parse stops at the
// first object or array one level beyond the limit.
class BoundedTreeBuilder {
 public:
  explicit BoundedTreeBuilder(json& root) : tree_(root, /*allow_exceptions_=*/false) {}

  bool null() { return tree_.null(); }
  bool boolean(bool v) { return tree_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return tree_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return tree_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) {
    return tree_.number_float(v, s);
  }
  bool string(std::string& v) { return tree_.string(v); }
  bool binary(json::binary_t& v) { return tree_.binary(v); }
  bool start_object(std::size_t n) { return open() && tree_.start_object(n); }
  bool key(std::string& k) { return tree_.key(k); }
  bool end_object() {
    --depth_;
    return tree_.end_object();
  }
  bool start_array(std::size_t n) { return open() && tree_.start_array(n); }
  bool end_array() {
    --depth_;
    return tree_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return tree_.parse_error(position, last_token, ex);
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  bool open() {
    if (depth_ == ipc::kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> tree_;
  size_t depth_ = 0;
  std::string error_;
};

}  // namespace

std::string underscore_quotes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '"', '_');
  return out;
}

std::string compact_json(const nlohmann::json& object) {
  // nlohmann::json keeps object members in a sorted map.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

common::Result<json> parse_outside_json(std::string_view text) {
  // JSON text never holds a raw NUL, and the parser would take one for the end
  // of the text and read "2\0garbage" as 2.
  if (text.find('\0') != std::string_view::npos) return common::fail(std::string("NUL byte in JSON"));
  json root;
  BoundedTreeBuilder builder(root);
  bool ok = false;
  try {
    ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                         json::input_format_t::json, /*strict=*/true);
  } catch (const json::exception& e) {  // not thrown with exceptions off; kept as a guard
    return common::fail(std::string(e.what()));
  }
  if (!ok) return common::fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

}  // namespace wendral::network
