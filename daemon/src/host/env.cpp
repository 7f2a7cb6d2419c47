/*
 * Provides environment lookups as function values, so callers can work on the real environment, a
 * fixed map or an overlay of either.
 */
#include "daemon/src/host/env.h"

#include "common/unicode.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace wendral::env {

const Lookup& process() {
  static const Lookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    // getenv's pointer refers to the environment's own storage, so the text is copied before it is
    // returned.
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

std::optional<std::string> take_from_process(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> taken;
  if (common::is_valid_utf8(value)) taken = std::string(value);
  // Runs after the copy and before unsetenv, while the pointer is still good; a value that is not
  // UTF-8 is wiped too.
  for (char* c = value; *c != '\0'; ++c) *c = 'x';
  ::unsetenv(name);
  return taken;
}

Lookup with_value(Lookup base, std::string name, std::optional<std::string> value) {
  return [base = std::move(base), name = std::move(name),
          value = std::move(value)](std::string_view wanted) -> std::optional<std::string> {
    // An empty value also answers here, hiding whatever base holds.
    if (wanted == name) return value;
    return base(wanted);
  };
}

}  // namespace wendral::env
