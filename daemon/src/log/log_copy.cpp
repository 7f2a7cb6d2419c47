/*
 * Copies a log file to a path chosen by a user, with that user's rights. copy_file_as_user checks
 * the request and opens the source with the daemon's rights; as root it looks up the user's groups
 * and lets copy_in_child fork, switch identity and run copy_steps, otherwise it calls copy_steps
 * directly. The lookup must precede the fork, because the child of a threaded process may not use
 * functions that allocate or lock. The child reports a step and an errno through a pipe, which the
 * parent turns into the message.
 */
#include "daemon/src/log/log_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/src/host/os_error.h"

namespace wendral::logger {
namespace {

// Where a copy failed; turned into the message by the caller.
enum Step : int { kOk = 0, kSetGroups, kSetGid, kSetUid, kCreate, kCopy };

// The copy proper, using system calls only, so that it may run in a child
// forked from a threaded process. Returns kOk or the failed step with *err set.
int copy_steps(int source_fd, const char* dest, int* err) {
  (void)::unlink(dest);  // with the rights of whoever runs this
  // O_EXCL makes this fail with EEXIST if the unlink did not work or something has appeared at
  // dest since, so an existing file is never written to.
  const int out = ::open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    *err = errno;
    return kCreate;
  }
  // The buffer is on the stack because malloc in the forked child could wait forever for a lock
  // that another thread held at the fork.
  char buf[16384];
  int step = kOk;
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  if (::fchmod(out, 0600) != 0) step = kCreate;
  while (step == kOk) {
    const ssize_t n = ::read(source_fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      step = kCopy;
      break;
    }
    // write may take less than asked: if 10000 of 16384 bytes go out, the next round writes the
    // remaining 6384 from offset 10000. A signal repeats the call.
    for (ssize_t done = 0; done < n && step == kOk;) {
      const ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w > 0) {
        done += w;
      } else if (w == 0) {
        // A write of zero bytes sets no errno and would repeat endlessly, so it is turned into an
        // I/O error.
        errno = EIO;
        step = kCopy;
      } else if (errno != EINTR) {
        step = kCopy;
      }
    }
  }
  // errno is saved before close can change it. A failing close counts only if the copy had
  // succeeded so far, since some file systems report write errors that late.
  if (step != kOk) *err = errno;
  if (::close(out) != 0 && step == kOk) {
    *err = errno;
    step = kCopy;
  }
  return step;
}

struct UserIds {
  gid_t gid;
  std::vector<gid_t> groups;
};

ExResult<UserIds> lookup_user(uint32_t uid) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  // An unknown uid returns 0 with found left null, so both are tested. The strings in pw point
  // into buf, which must outlive the use of pw_name below.
  if (::getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return ex(ExceptionType::LogFileError, fmt::format("Invalid user credentials: '{}'", uid));
  }
  UserIds ids{pw.pw_gid, std::vector<gid_t>(64)};
  int n = int(ids.groups.size());
  // When the array is too small, the call returns -1 and normally stores the needed count in n. If
  // n did not grow, the size is doubled, 64 to 128, so each round makes progress.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, ids.groups.data(), &n) < 0) {
    if (size_t(n) <= ids.groups.size()) n = int(ids.groups.size()) * 2;
    ids.groups.resize(size_t(n));
  }
  ids.groups.resize(size_t(n));
  return ids;
}

// Runs copy_steps in a child that has become user `uid`. Returns the step and errno.
std::pair<int, int> copy_in_child(int source_fd, const char* dest, uint32_t uid,
                                  const UserIds& ids) {
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return {kCopy, errno};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return {kCopy, err};
  }
  if (pid == 0) {
    // Child: only system calls from here on.
    int report[2] = {kOk, 0};
    // The order matters: after the switch of the uid the process may no longer change its groups
    // or gid. Setting real, effective and saved ids together leaves no way back to root.
    if (::setgroups(ids.groups.size(), ids.groups.data()) != 0) {
      report[0] = kSetGroups;
    } else if (::setresgid(ids.gid, ids.gid, ids.gid) != 0) {
      report[0] = kSetGid;
    } else if (::setresuid(uid_t(uid), uid_t(uid), uid_t(uid)) != 0) {
      report[0] = kSetUid;
    }
    if (report[0] != kOk) {
      report[1] = errno;
    } else {
      report[0] = copy_steps(source_fd, dest, &report[1]);
    }
    (void)!::write(status_pipe[1], report, sizeof(report));
    ::_exit(report[0] == kOk ? 0 : 1);
  }
  ::close(status_pipe[1]);
  int report[2] = {kCopy, EIO};
  ssize_t got;
  do {
    // The parent has closed its own write end, so a child that dies without reporting gives end of
    // file here instead of a read that blocks forever.
    got = ::read(status_pipe[0], report, sizeof(report));
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // A status of 0 reads as a normal exit with code 0, so if waitpid fails for a reason other than
  // EINTR, the report alone decides.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != ssize_t(sizeof(report))) return {kCopy, EIO};
  if (report[0] == kOk && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return {kCopy, EIO};
  return {report[0], report[1]};
}

}  // namespace

ExResult<void> copy_file_as_user(const std::filesystem::path& source, std::string_view dest_path,
                                 uint32_t uid) {
  const auto failed = [&](std::string_view why) {
    return ex(ExceptionType::LogFileError, fmt::format("Failed to copy log file from {} to {}: {}",
                                                       source.string(), dest_path, why));
  };
  // c_str() would end at the zero byte, so the copy would land at a shorter path than the one
  // requested.
  if (dest_path.find('\0') != std::string_view::npos) {
    return ex(ExceptionType::LogFileError, "Log copy path holds a zero byte");
  }
  const bool root = ::geteuid() == 0;
  if (!root && uid_t(uid) != ::geteuid()) {
    return failed(fmt::format("cannot write as user {} without root rights", uid));
  }
  UserIds ids{};
  if (root) {
    auto looked_up = lookup_user(uid);
    if (!looked_up.has_value()) return common::fail(std::move(looked_up.error()));
    ids = std::move(*looked_up);
  }

  // Opened before the switch of user, who may lack the right to read the log; the child inherits
  // the descriptor. From here to the close there is no early return once the open has succeeded.
  const int source_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (source_fd < 0) return failed(os_error_text(errno));
  const std::string dest(dest_path);
  std::pair<int, int> outcome{kOk, 0};
  if (root) {
    outcome = copy_in_child(source_fd, dest.c_str(), uid, ids);
  } else {
    outcome.first = copy_steps(source_fd, dest.c_str(), &outcome.second);
  }
  ::close(source_fd);

  switch (outcome.first) {
    case kOk: return {};
    case kSetGroups:
    case kSetGid:
    case kSetUid:
      return failed(
          fmt::format("cannot switch to user {}: {}", uid, os_error_text(outcome.second)));
    default: return failed(os_error_text(outcome.second));
  }
}

}  // namespace wendral::logger
