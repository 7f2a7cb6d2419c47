/*
 * Picks the key directory from the environment, creates it, then lets the key store's ownership
 * and mode check decide whether it may be used. The path is returned only after both steps
 * succeed.
 */
#include "daemon/src/keys/key_dir.h"

#include "common/log.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/keys/key_files.h"

namespace wendral::utils_unix {
namespace {
constexpr std::string_view kTarget = "quillfern_libwendral::utils_unix";
}  // namespace

ExResult<std::string> key_dir(const env::Lookup& env) {
  std::string dir;
  if (auto from_env = env("WENDRAL_KEY_DIR")) {
    dir = std::move(*from_env);
  } else if (auto home = env("HOME")) {
    dir = dirpath::join(*home, ".config/quillfern-wendral");
  } else {
    return ex(ExceptionType::ClientConfigError,
              "Cannot determine key directory; set $WENDRAL_KEY_DIR or $HOME environment "
              "variables");
  }
  auto made = dirpath::create_dir_all(dir, dirpath::kPrivateDirMode);
  // Runs only after creation succeeded, and its result replaces the creation's, so a refused
  // directory is logged and reported through the same branch below.
  if (made) made = key::files::check_key_dir(dir);
  if (!made) {
    std::string text = fmt::format("Failed to create key directory {}: {}", dir, made.error().message);
    common::log::error(kTarget, "{}", text);
    return ex(ExceptionType::SystemError, std::move(text));
  }
  return dir;
}

}  // namespace wendral::utils_unix
