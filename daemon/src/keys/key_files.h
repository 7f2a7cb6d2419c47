#pragma once
// File access of the key store (internal to the key module): whole-file reads
// and writes through a temporary file and a rename.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "daemon/src/exception.h"

namespace wendral::key::files {

inline constexpr mode_t kPublicFileMode = 0644;
inline constexpr mode_t kSecretFileMode = 0600;

enum class Kind : uint8_t {
  Public,
  // Opened without following a link; a file readable by group or others is
  // tightened to 0600 before it is read.
  Secret,
};

// Ok when the key directory `dir` (already made) is owned by the daemon's
// effective user and neither its group nor others may write to it; otherwise
// the reason. Another user who can put files there could plant a key file
// that the daemon then adopts as its own. A directory of the daemon's user
// that group or others may write to is narrowed to 0700 (one Warn line) and
// passes; one owned by another user is refused whatever its mode.
[[nodiscard]] common::Status check_key_dir(std::string_view dir);

// Error code of read_text for a file that is not UTF-8 text.
inline constexpr int kNotUtf8 = 1;

// The whole file as UTF-8 text. The error is the system's text.
[[nodiscard]] common::Result<std::string> read_text(std::string_view path, Kind kind);

// Writes bytes into "{path}.tmp.XXXXXX" (created exclusively, then given the
// mode), flushes it to disk and renames it over path.
// SystemError "Failed to create file {path}: {error}" when the temporary file
// cannot be made, "Failed to write to file {path}: {error}" afterwards.
[[nodiscard]] ExResult<void> write_whole(std::string_view path, std::span<const uint8_t> bytes,
                                         mode_t mode);

// Overwrites a text that held key material.
void wipe(std::string& text);

}  // namespace wendral::key::files
