#include "daemon/src/control/json_body.h"

#include <algorithm>

namespace wendral::network {

std::string underscore_quotes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '"', '_');
  return out;
}

std::string compact_json(const nlohmann::json& object) {
  // nlohmann::json keeps object members in a sorted map.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace wendral::network
