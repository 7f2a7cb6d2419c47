#pragma once
// Reading environment variables through a value that tests can replace, so no
// test depends on (or touches) the real HOME, SUDO_USER or WENDRAL_KEY_DIR.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wendral::env {

// One variable's value; nullopt when it is unset or not valid UTF-8 (such a
// value counts as unset everywhere in the daemon).
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment. Safe to call from any thread as long as nobody
// changes the environment at the same time.
const Lookup& process();

// Exactly the given variables; for tests.
Lookup fixed(std::map<std::string, std::string, std::less<>> vars);

// The variable as process() reads it, taken out of the process environment
// (unset, and its text there overwritten), so that no child process inherits
// it. Only before any thread starts: the environment is not thread-safe.
[[nodiscard]] std::optional<std::string> take_from_process(const char* name);

// `base`, except that `name` answers `value` (none: unset).
[[nodiscard]] Lookup with_value(Lookup base, std::string name, std::optional<std::string> value);


}  // namespace wendral::env
