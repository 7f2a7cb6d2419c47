#pragma once
// Path texts: every file name in the key directory is built with these.
// Paths are UTF-8 texts; nothing here touches the file system except the
// directory creation. Callable from any thread.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"
#include "daemon/src/exception.h"

namespace wendral::dirpath {

// Mode of directories that hold secrets (the key directory, the peer key cache).
inline constexpr mode_t kPrivateDirMode = 0700;

// The name inside base: a name beginning with "/" replaces base; otherwise one
// "/" goes between them unless base is empty or already ends with "/".
// join("/a", "b") = "/a/b", join("", "b") = "b", join("/a", "") = "/a/".
[[nodiscard]] std::string join(std::string_view base, std::string_view name);

// The directory part: "/a/b/" -> "/a", "a" -> "", "/a" -> "/", "/" and "" -> "/".
// Repeated "/" count as one; "." components other than a leading one are ignored.
[[nodiscard]] std::string parent(std::string_view path);

// Creates the directory and its missing parents with the given mode (before the
// umask); an existing directory, or a link to one, is fine. The empty path
// stands for the current directory and needs nothing.
// Failure: SystemError "Failed to create create directory {path}: {error}".
[[nodiscard]] ExResult<void> ensure_dir(std::string_view path, mode_t mode = 0777);

// The same creation, with only the system's error text on failure, for callers
// that report the failure in their own words.
[[nodiscard]] common::Status create_dir_all(std::string_view path, mode_t mode);

// True when a name taken from outside (an environment variable, a user name's
// domain, an algorithm name) stays one path component: no "/", no NUL, and not
// "." or "..". The empty name passes (joining it adds nothing).
[[nodiscard]] bool is_plain_name(std::string_view name);

// The platform's text for an errno value.
[[nodiscard]] std::string system_error_text(int err);

}  // namespace wendral::dirpath
