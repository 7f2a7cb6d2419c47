#pragma once
// The copy of the log that a front end asks for (SaveLogFile).
//
// The copy is made with the requesting user's own rights, so a front end can
// put it only where that user could write anyway: when the daemon runs as
// root, a child process switches to the user (groups, gid, uid) before it
// touches `dest_path`; otherwise only the daemon's own user may ask. Whatever
// sits at `dest_path` is removed with those same rights, the copy is created
// exclusively without following a link, mode 0600, owned by the user.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "daemon/src/exception.h"

namespace wendral::logger {

// `uid` must come from the requester's connection (peer credentials), never
// from the request itself. Failures are LogFileError.
[[nodiscard]] ExResult<void> copy_file_as_user(const std::filesystem::path& source,
                                               std::string_view dest_path, uint32_t uid);

}  // namespace wendral::logger
