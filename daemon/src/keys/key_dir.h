#pragma once
// Where the daemon keeps what must survive a restart: the key directory.

#include <string>

#include "daemon/src/host/env.h"
#include "daemon/src/exception.h"

namespace wendral::utils_unix {

// The key directory: $WENDRAL_KEY_DIR taken unchanged (even empty or relative),
// else $HOME joined with ".config/quillfern-wendral". It is created with its
// missing parents, mode 0700 (it holds private keys). An existing directory is
// used only when the daemon's user owns it (key::files::check_key_dir); one
// that group or others may write to is narrowed to 0700 first. Every call
// repeats the lookup; nothing is cached.
// Failures (the caller cannot go on):
//   ClientConfigError "Cannot determine key directory; set $WENDRAL_KEY_DIR or
//     $HOME environment variables"
//   SystemError "Failed to create key directory {dir}: {error}", also for a
//     directory refused by that check (the error says why)
[[nodiscard]] ExResult<std::string> key_dir(const env::Lookup& env = env::process());

}  // namespace wendral::utils_unix
