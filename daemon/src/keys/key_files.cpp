/*
 * Does the key store's disk work: it vets the key directory, reads whole files as UTF-8 text and
 * replaces files in one step. Checks and mode changes go through an open descriptor, so they apply
 * to the object that was opened even if its path is changed meanwhile. Reads wipe their buffers on
 * the way out because the text may be a private key.
 */
#include "daemon/src/keys/key_files.h"

#include "common/unicode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/log.h"
#include "common/secret.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/host/env.h"
#include "daemon/src/log/log_targets.h"
#include "common/unique_fd.h"

namespace wendral::key::files {
namespace {

std::string error_text(int err) { return dirpath::system_error_text(err); }

}  // namespace

common::Status check_key_dir(std::string_view dir) {
  // The empty path is the current directory, as for the directory creation.
  const std::string path = dir.empty() ? "." : std::string(dir);
  // Checked and narrowed through one descriptor: the directory whose mode
  // changes is the one that was checked, whatever happens to the path.
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  // A directory that cannot be opened for reading, say one with mode 0300, is still judged by
  // path; it can pass, but it cannot be narrowed without a descriptor.
  if ((fd.get() >= 0 ? ::fstat(fd.get(), &st) : ::stat(path.c_str(), &st)) != 0) {
    return common::fail(error_text(errno));
  }
  if (st.st_uid != ::geteuid()) {
    return common::fail(
        fmt::format("owned by user {}, not by the daemon's user {}", st.st_uid, ::geteuid()));
  }
  // Only write bits count: 0755 passes untouched, while 0775 leaves 0020 here and goes on to be
  // narrowed.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return common::ok();
  // Ours, but open to others (a directory made with mode 0777 under a umask
  // of 0 by an earlier version): narrowed, so that the keys in it stay usable.
  const mode_t mode = st.st_mode & 07777;
  if (fd.get() < 0 || ::fchmod(fd.get(), dirpath::kPrivateDirMode) != 0) {
    return common::fail(fmt::format("group or others may write to it (mode {:04o})", mode));
  }
  common::log::warn(kKeyTarget,
                    "Key directory {} was open to writes by group or others (mode {:04o}); "
                    "narrowed to 0700",
                    path, mode);
  return common::ok();
}

common::Result<std::string> read_text(std::string_view path, Kind kind) {
  const std::string p(path);
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then refuses it.
  if (kind == Kind::Secret) flags |= O_NOFOLLOW | O_NONBLOCK;
  common::UniqueFd fd(::open(p.c_str(), flags));
  if (fd.get() < 0) return common::fail(error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(error_text(errno));
  if (kind == Kind::Secret) {
    if (!S_ISREG(st.st_mode)) return common::fail("not a regular file");
    if ((st.st_mode & 077) != 0) {
      if (::fchmod(fd.get(), kSecretFileMode) != 0) return common::fail(error_text(errno));
      common::log::info(kKeyTarget, "Restricted {} to mode 0600: it holds a private key", path);
    }
  }
  std::string text;
  // Sized up front so that key text is not left behind in reallocated memory.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (int64_t(1) << 24)) {
    text.reserve(size_t(st.st_size) + 1);
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      wipe(text);
      common::secure_wipe(buf, sizeof buf);
      return common::fail(error_text(err));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  common::secure_wipe(buf, sizeof buf);
  // The separate code lets a caller tell a file with bad content from one the system could not
  // read.
  if (!common::is_valid_utf8(text)) {
    wipe(text);
    return common::fail("stream did not contain valid UTF-8", kNotUtf8);
  }
  return text;
}

ExResult<void> write_whole(std::string_view path, std::span<const uint8_t> bytes, mode_t mode) {
  // The temporary file sits beside its target, so the rename stays within one file system and
  // readers see either the old content or the new, never a part.
  std::string tmp = std::string(path) + ".tmp.XXXXXX";
  common::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return ex(ExceptionType::SystemError,
              fmt::format("Failed to create file {}: {}", path, error_text(errno)));
  }
  // The error number comes in by value, before unlink can overwrite errno.
  auto fail_write = [&](int err) -> ExResult<void> {
    ::unlink(tmp.c_str());
    return ex(ExceptionType::SystemError,
              fmt::format("Failed to write to file {}: {}", path, error_text(err)));
  };
  // Sets the exact mode whatever the umask, and before any byte is written.
  if (::fchmod(fd.get(), mode) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return ex(ExceptionType::SystemError,
              fmt::format("Failed to create file {}: {}", path, error_text(err)));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_write(errno);
    }
    // A zero-byte write sets no errno and would loop forever, so it is reported as a full disk.
    if (n == 0) return fail_write(ENOSPC);
    done += size_t(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on content that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail_write(errno);
  if (fd.close() != 0) return fail_write(errno);
  if (::rename(tmp.c_str(), std::string(path).c_str()) != 0) return fail_write(errno);
  return {};
}

void wipe(std::string& text) {
  // Must come before clear(), which only resets the length and would leave the key bytes in
  // memory.
  if (!text.empty()) common::secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace wendral::key::files
