/*
 * Sets the calling thread's signal mask, and adds or removes one systemd-resolved drop-in file.
 * Adding checks the domain first, then looks for resolved's configuration and an existing drop-in,
 * and only then writes the file and restarts the service. Removing deletes the file, then the
 * directory if nothing else is in it, then restarts. The file's presence is the only record that
 * the suffix is installed, so repeating either operation returns early without a restart.
 */
#include "daemon/src/host/utils_unix_host.h"

#include "common/debug_text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.h"
#include "daemon/src/host/host_names.h"
#include "daemon/src/host/os_error.h"
#include "daemon/src/host/shell_runner.h"

namespace wendral::utils_unix {
namespace log = common::log;
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRestartResolved = "systemctl restart systemd-resolved";

// Follows links, and takes any stat() failure as absent.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Whether anything, a dangling link included, sits at `p`.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Fails when the command could not be started or its output not read; run_shell_command() hands
// over no exit status.
ExResult<void> restart_resolved() {
  auto r = routing_linux::run_shell_command(kRestartResolved);
  if (!r.has_value()) return common::fail(std::move(r.error()));
  return {};
}

// Writes all of `text`, retrying short writes. Returns 0 or an errno.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(size_t(n));
  }
  return 0;
}

}  // namespace

void set_signals_blocked(bool block) {
  sigset_t set;
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&set, sig);
  // Unblocking takes every signal but those four out of the mask; it does not bring back the mask
  // from before the block. The call returns its error number instead of setting errno.
  if (int rc = pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr); rc != 0) {
    log::error(kLogTarget, "pthread_sigmask() failed: {}", os_error_text(rc));
  }
}

ExResult<void> apply_dns_search_suffix(std::string_view fqdn, const ResolvedPaths& paths) {
  const size_t dot = fqdn.find('.');
  if (dot == std::string_view::npos) {
    return ex(ExceptionType::InvalidValue, fmt::format("Invalid FQDN: {}", fqdn));
  }
  // "node1.mesh.example" gives "mesh.example", and "node1." gives an empty domain.
  const std::string_view domain = fqdn.substr(dot + 1);
  // The domain goes into a configuration file read by a root service: a line
  // end or any other stray character must not reach it. An empty domain writes
  // an empty search list, which is harmless.
  if (!domain.empty() && !is_valid_dns_name(domain)) {
    log::error(kLogTarget, "Not a valid DNS search domain, not applied: {}", common::debug_quoted(domain));
    return ex(ExceptionType::InvalidValue,
              fmt::format("Invalid DNS search domain: {}", common::debug_quoted(domain)));
  }

  if (!path_exists(paths.resolved_conf)) {
    log::debug(kLogTarget, "{} not found, is the computer using systemd?",
               paths.resolved_conf.string());
    return {};
  }
  const fs::path file = paths.drop_in_dir / kDropInName;
  // Even a dangling link under this name counts as installed and is left alone.
  if (entry_exists(file)) {
    log::debug(kLogTarget, "{} already exists, nothing to do", kDropInName);
    return {};
  }
  // Makes one level only, so the parent directory must exist.
  if (!path_exists(paths.drop_in_dir) && ::mkdir(paths.drop_in_dir.c_str(), 0755) != 0) {
    return common::fail(
        system_exception(fmt::format("Unable to create {}", paths.drop_in_dir.string())));
  }

  // systemd-resolved reads the file as its own user: world-readable, writable by us only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return common::fail(system_exception(fmt::format("Unable to create {}", file.string())));
  const std::string content = fmt::format(
      "# dropin for resolved to add Wendral DNS search suffix\n[Resolve]\nDomains={}\n", domain);
  // The umask narrows the mode given to open(): 077 would leave 0600, which resolved's own user
  // could not read. Setting it on the open file makes it exact.
  const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, content) == 0;
  ::close(fd);
  if (!written) {
    return common::fail(system_exception(fmt::format("Error writing to {}", file.string())));
  }
  return restart_resolved();
}

ExResult<void> remove_dns_search_suffix(const ResolvedPaths& paths) {
  const fs::path file = paths.drop_in_dir / kDropInName;
  if (!entry_exists(file)) return {};
  if (::unlink(file.c_str()) != 0) {
    // Saved before logging, which may change errno.
    const int err = errno;
    log::error(kLogTarget, "Unable to remove {}", file.string());
    return common::fail(system_exception(
        fmt::format("Unable to remove file {}: {}", file.string(), os_error_text(err))));
  }
  std::error_code ec;
  const bool empty = fs::is_empty(paths.drop_in_dir, ec);
  // Other drop-ins keep the directory in place, and so does a failure to list it, which sets ec.
  if (!ec && empty && ::rmdir(paths.drop_in_dir.c_str()) != 0) {
    const int err = errno;
    log::error(kLogTarget, "Unable to remove {}", paths.drop_in_dir.string());
    return common::fail(system_exception(fmt::format(
        "Unable to remove dir {}: {}", paths.drop_in_dir.string(), os_error_text(err))));
  }
  return restart_resolved();
}

}  // namespace wendral::utils_unix
