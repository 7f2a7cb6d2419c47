#include "daemon/src/host/env.h"

#include "common/unicode.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace wendral::env {

const Lookup& process() {
  static const Lookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  return lookup;
}

Lookup fixed(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || !common::is_valid_utf8(it->second)) return std::nullopt;
    return it->second;
  };
}

}  // namespace wendral::env
