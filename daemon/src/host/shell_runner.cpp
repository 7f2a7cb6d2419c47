#include "daemon/src/host/shell_runner.h"

#include "common/unicode.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/sync.h"
#include "daemon/src/host/os_error.h"
#include "daemon/src/host/strings.h"

extern char** environ;

namespace wendral::routing_linux {
namespace log = common::log;
namespace {

// Guards nothing but the running of commands: at most one child at a time.
common::Mutex<>& shell_lock() {
  static common::Mutex<> lock;
  return lock;
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    const size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      words.emplace_back(line.substr(start));
      return words;
    }
    words.emplace_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

struct Output {
  std::string out;
  std::string err;
  ExitStatus status;
};

using Deadline = common::MonoTime;

common::MonoTime mono_now() { return common::SystemClock::instance().now(); }

// Milliseconds left until `deadline` for poll(), rounded up; 0 once it passed.
int poll_budget(Deadline deadline) {
  const auto left = deadline - mono_now();
  if (left <= common::Nanos::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : int(ms);
}

ExitStatus status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return {ExitStatus::Kind::Signaled, WTERMSIG(wait_status)};
  return {ExitStatus::Kind::Exited, WEXITSTATUS(wait_status)};
}

// Reaps `pid`, retrying on interruption. Returns 0 or the errno of waitpid.
int reap(pid_t pid, int* wait_status = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (wait_status != nullptr) *wait_status = status;
  return 0;
}

// Kills the child's whole process group (the child leads it) and reaps the child.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it had not made its group yet
  (void)reap(pid);
}

// Waits for `pid` to exit until `deadline`. Returns 1 when it exited (its wait
// status in `wait_status`), 0 when the deadline passed first, or -errno.
int reap_until(pid_t pid, Deadline deadline, int& wait_status) {
  // The child has closed its output; it normally exits right after.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    const pid_t got = ::waitpid(pid, &wait_status, WNOHANG);
    if (got == pid) return 1;
    if (got < 0 && errno != EINTR) return -errno;
    if (got == 0) {
      const auto left = deadline - mono_now();
      if (left <= common::Nanos::zero()) return 0;
      std::this_thread::sleep_for(std::min<common::Nanos>(pause, left));
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

// The program's path as execvp would find it: names with a "/" as they are,
// others through PATH (posix_spawn takes a path).
common::Result<std::string, int> find_program(const std::string& name) {
  if (name.empty()) return common::fail(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  int err = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view dir = path.substr(start, end - start);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    start = end + 1;
  }
  return common::fail(err);
}

// posix_spawn's settings for a command: it leads a process group of its own,
// so that a time-out kills whatever it started too, and starts with no signal
// blocked and SIGPIPE at its default, whatever the calling thread had; its
// standard input is the given file and its output goes to the two pipes.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the errno of the first call that failed.
  int prepare(int in, int out, int err) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    for (const int rc : {::posix_spawnattr_setflags(&attr_, flags),
                         ::posix_spawnattr_setpgroup(&attr_, 0),
                         ::posix_spawnattr_setsigmask(&attr_, &none),
                         ::posix_spawnattr_setsigdefault(&attr_, &pipe_only),
                         ::posix_spawn_file_actions_adddup2(&actions_, in, 0),
                         ::posix_spawn_file_actions_adddup2(&actions_, out, 1),
                         ::posix_spawn_file_actions_adddup2(&actions_, err, 2)}) {
      if (rc != 0) return rc;
    }
    return 0;
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Starts the program and collects both output streams until it ends or the
// deadline passes (then its process group is killed and the status is
// TimedOut). Returns the errno of the first failing call on error; no child is
// left behind in any case.
//
// The child is started with posix_spawn rather than fork: fork copies the page
// tables of this large, threaded process and holds its memory map meanwhile,
// which stalls every other thread (the tunnel's included) for the length of
// the copy on each command.
// The child's standard input: /dev/null, or an unlinked memory file holding
// `input` (written whole before the child starts, so nothing waits on a pipe).
common::Result<common::UniqueFd, int> input_file(std::string_view input) {
  if (input.empty()) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::fail(errno);
    return common::UniqueFd(fd);
  }
  common::UniqueFd fd(::memfd_create("wendral-input", MFD_CLOEXEC));
  if (fd.get() < 0) return common::fail(errno);
  while (!input.empty()) {
    const ssize_t n = ::write(fd.get(), input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return common::fail(n < 0 ? errno : EIO);
    input.remove_prefix(size_t(n));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return common::fail(errno);
  return fd;
}

// The environment a command gets: the daemon's, without the auth token
// (start-up takes it out already; this holds whatever put it back).
std::vector<char*> child_environment() {
  std::vector<char*> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("WENDRAL_AUTH_TOKEN=")) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

common::Result<Output, int> run_child(const std::vector<std::string>& words, Deadline deadline,
                                      std::string_view input) {
  auto program = find_program(words[0]);
  if (!program.has_value()) return common::fail(program.error());

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return common::fail(errno);
  common::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return common::fail(errno);
  common::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  auto in = input_file(input);
  if (!in.has_value()) return common::fail(in.error());
  common::UniqueFd null_in = std::move(*in);

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (const int rc = setup.prepare(null_in.get(), out_write.get(), err_write.get()); rc != 0) {
    return common::fail(rc);
  }
  std::vector<char*> envp = child_environment();
  pid_t pid = 0;
  // An exec that fails is reported here, with its errno; no child is left.
  if (const int rc = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(),
                                   argv.data(), envp.data());
      rc != 0) {
    return common::fail(rc);
  }
  // posix_spawn returns once the child has exec'd, its group made; where it
  // has to be emulated by fork (qemu-user), the parent may run first, so this
  // side sets the group too (after the exec the call fails harmlessly).
  (void)::setpgid(pid, pid);
  out_write.reset();
  err_write.reset();
  null_in.reset();

  // Read both pipes as data arrives, so a child that fills one of them while
  // the other is quiet never blocks on a full pipe.
  Output output;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  char buf[16384];
  int open_streams = 2;
  while (open_streams > 0) {
    // Checked on every pass: a child that never stops writing times out too.
    const int budget = poll_budget(deadline);
    if (budget == 0) {
      kill_group(pid);
      output.status = {ExitStatus::Kind::TimedOut, 0};
      return output;
    }
    if (::poll(fds, 2, budget) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      kill_group(pid);
      return common::fail(err);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else if (n == 0) {
        fds[i].fd = -1;  // end of stream: poll skips negative descriptors
        --open_streams;
      } else if (errno != EINTR && errno != EAGAIN) {
        const int err = errno;
        kill_group(pid);
        return common::fail(err);
      }
    }
  }
  int wait_status = 0;
  const int reaped = reap_until(pid, deadline, wait_status);
  if (reaped < 0) {
    kill_group(pid);
    return common::fail(-reaped);
  }
  if (reaped == 0) {
    kill_group(pid);
    output.status = {ExitStatus::Kind::TimedOut, 0};
    return output;
  }
  output.status = status_of(wait_status);
  return output;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace

std::string ExitStatus::text() const {
  switch (kind) {
    case Kind::Exited:
      return fmt::format("exit status {}", code);
    case Kind::Signaled:
      return fmt::format("killed by signal {}", code);
    case Kind::TimedOut:
      break;
  }
  return "timed out";
}

ExResult<CommandOutcome> run_shell_command_with_status(std::string_view command_line,
                                                       const ShellSettings& settings) {
  return run_shell_command_with_input(command_line, {}, settings);
}

ExResult<CommandOutcome> run_shell_command_with_input(std::string_view command_line,
                                                      std::string_view input,
                                                      const ShellSettings& settings) {
  log::trace(kLogTarget, "Get shell lock");
  auto guard = shell_lock().lock();
  log::debug(kLogTarget, "# {}", command_line);

  // The limit counts from the start of this command, not from the wait for the lock.
  auto result = run_child(split_words(command_line), mono_now() + settings.time_limit, input);
  if (!result.has_value()) {
    std::string text = os_error_text(result.error());
    log::error(kLogTarget, "Error: {}", text);
    return common::fail(system_exception(std::move(text)));
  }
  Output& output = *result;
  if (output.status.kind == ExitStatus::Kind::TimedOut) {
    log::error(kLogTarget, "Error: {} did not finish within {}; it was killed with its process group",
               command_line, limit_text(settings.time_limit));
  }
  if (!common::is_valid_utf8(output.out)) output.out.clear();
  if (!common::is_valid_utf8(output.err)) output.err.clear();
  // The record ends the line itself: the output's own last line end would
  // leave a blank line after it in the log.
  const auto shown = [](std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
  };
  if (!output.out.empty()) log::debug(kLogTarget, "shell result: {}", shown(output.out));
  if (!output.err.empty()) log::error(kLogTarget, "shell error: {}", shown(output.err));
  return CommandOutcome{std::move(output.out), output.status, std::move(output.err)};
}

ExResult<std::string> run_shell_command(std::string_view command_line,
                                        const ShellSettings& settings) {
  auto outcome = run_shell_command_with_status(command_line, settings);
  if (!outcome.has_value()) return common::fail(std::move(outcome.error()));
  return std::move(outcome->output);
}

}  // namespace wendral::routing_linux
