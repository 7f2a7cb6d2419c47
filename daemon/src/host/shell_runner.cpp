#include "daemon/src/host/shell_runner.h"

#include "common/unicode.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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
};

// Reaps `pid`, retrying on interruption. Returns 0 or the errno of waitpid.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The program's path as execvp would find it: names with a "/" as they are,
// others through PATH. Done before fork, so the child needs no allocation.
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

// Starts the program and collects both output streams. Returns the errno of the
// first failing call on error; no child is left behind in either case.
common::Result<Output, int> run_child(const std::vector<std::string>& words) {
  auto program = find_program(words[0]);
  if (!program.has_value()) return common::fail(program.error());

  int out_pipe[2];
  int err_pipe[2];
  int exec_pipe[2];  // carries the child's errno when exec fails; EOF on success
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return common::fail(errno);
  common::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return common::fail(errno);
  common::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return common::fail(errno);
  common::UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return common::fail(errno);
  common::UniqueFd null_in(null_fd);

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return common::fail(errno);
  if (pid == 0) {
    // Child of a threaded process: system calls only until exec. It starts
    // with no signal blocked and SIGPIPE at its default, whatever the calling
    // thread had.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (::dup2(null_in.get(), 0) >= 0 && ::dup2(out_write.get(), 1) >= 0 &&
        ::dup2(err_write.get(), 2) >= 0) {
      ::execve(program->c_str(), argv.data(), environ);
    }
    const int err = errno;
    (void)!::write(exec_write.get(), &err, sizeof(err));
    ::_exit(127);
  }
  out_write.reset();
  err_write.reset();
  exec_write.reset();
  null_in.reset();

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_read.get(), &exec_errno, sizeof(exec_errno));
  } while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof(exec_errno))) {
    (void)reap(pid);
    return common::fail(exec_errno);
  }

  // Read both pipes as data arrives, so a child that fills one of them while
  // the other is quiet never blocks on a full pipe.
  Output output;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  char buf[16384];
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::kill(pid, SIGKILL);
      (void)reap(pid);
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
        ::kill(pid, SIGKILL);
        (void)reap(pid);
        return common::fail(err);
      }
    }
  }
  if (int err = reap(pid); err != 0) return common::fail(err);
  return output;
}

}  // namespace

ExResult<std::string> run_shell_command(std::string_view command_line) {
  log::trace(kLogTarget, "Get shell lock");
  auto guard = shell_lock().lock();
  log::debug(kLogTarget, "# {}", command_line);

  auto result = run_child(split_words(command_line));
  if (!result.has_value()) {
    std::string text = os_error_text(result.error());
    log::error(kLogTarget, "Error: {}", text);
    return common::fail(system_exception(std::move(text)));
  }
  Output& output = *result;
  if (!common::is_valid_utf8(output.out)) output.out.clear();
  if (!common::is_valid_utf8(output.err)) output.err.clear();
  if (!output.out.empty()) log::debug(kLogTarget, "shell result: {}", output.out);
  if (!output.err.empty()) log::error(kLogTarget, "shell error: {}", output.err);
  return std::move(output.out);
}

}  // namespace wendral::routing_linux
