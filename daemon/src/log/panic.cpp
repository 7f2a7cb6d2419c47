#include "daemon/src/log/panic.h"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/backtrace.h"
#include "common/log.h"
#include "daemon/src/log/log_writer.h"

namespace wendral::logger {
namespace {

constexpr int kMaxFrames = 64;
// The process's own name, which threads inherit until they are named.
char g_process_name[16] = {};
// Written before g_report_enabled is set, read by the signal handler after.
char g_log_path[4096] = {};
std::atomic<bool> g_report_enabled{false};
std::atomic<bool> g_panic_records_enabled{true};
alignas(16) char g_alt_stack[65536];

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Async-signal-safe text building into a fixed buffer.
struct Buf {
  char data[768];
  size_t len = 0;
  void add(const char* s, size_t n) {
    for (size_t i = 0; i < n && len < sizeof(data); ++i) data[len++] = s[i];
  }
  void add(const char* s) { add(s, ::strlen(s)); }
};

// The thread name without allocating (for the signal handler).
const char* thread_name_raw(char (&buf)[17]) {
  if (on_main_thread()) return "main";
  ::memset(buf, 0, sizeof(buf));
  if (::prctl(PR_GET_NAME, buf, 0, 0, 0) != 0 || buf[0] == '\0' ||
      ::strncmp(buf, g_process_name, sizeof(g_process_name)) == 0) {
    return "<unnamed>";
  }
  return buf;
}

thread_local bool t_panicking = false;

void report_panic(std::string_view message, std::string_view file, uint32_t line) {
  if (t_panicking) return;  // a panic while reporting one: just end
  t_panicking = true;
  common::log::error(kPanicTarget, "{}\n{}",
                     panic_message(current_thread_name(), message, file, line),
                     common::current_backtrace());
  common::log::flush();
}

[[noreturn]] void on_terminate() {
  std::string message = "<no message>";
  if (std::exception_ptr e = std::current_exception()) {
    // Only to read the text of the exception that ended the process.
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = x.what();
    } catch (...) {
    }
  }
  report_panic(message, "<unknown>", 0);
  std::abort();
}

void on_fatal_signal(int sig, siginfo_t*, void*) { fatal_signal_handler(sig); }

}  // namespace

std::string current_thread_name() {
  char buf[17];
  return thread_name_raw(buf);
}

std::string panic_message(std::string_view thread_name, std::string_view message,
                          std::string_view file, uint32_t line) {
  return fmt::format("thread '{}' panicked at '{}': {}:{}", thread_name, message, file, line);
}

void install_panic_reporting(const std::filesystem::path& log_path) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (on_main_thread()) {
      (void)::prctl(PR_GET_NAME, g_process_name, 0, 0, 0);
    } else {
      // Threads inherit the process's name; /proc has the original.
      const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        const ssize_t n = ::read(fd, g_process_name, sizeof(g_process_name) - 1);
        if (n > 0 && g_process_name[n - 1] == '\n') g_process_name[n - 1] = '\0';
        ::close(fd);
      }
    }
    // The first backtrace() loads the unwinder, which allocates: do it now,
    // not in the signal handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    std::set_terminate(on_terminate);
  });

  g_report_enabled = false;
  const std::string path = log_path.string();
  const size_t n = std::min(path.size(), sizeof(g_log_path) - 1);
  ::memcpy(g_log_path, path.data(), n);
  g_log_path[n] = '\0';
  g_report_enabled = n > 0;

  // A stack overflow leaves no stack for the handler: give this thread a spare one.
  stack_t current;
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t spare{};
    spare.ss_sp = g_alt_stack;
    spare.ss_size = sizeof(g_alt_stack);
    (void)::sigaltstack(&spare, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGSEGV, &action, nullptr);
}

void disable_fatal_signal_report() { g_report_enabled = false; }

void set_panic_records_enabled(bool enabled) { g_panic_records_enabled = enabled; }

void fatal_signal_handler(int sig) {
  const int saved_errno = errno;
  if (g_report_enabled.load() && g_panic_records_enabled.load()) {
    // The same checks as the writer's: no link followed, no foreign file.
    const int fd = open_log_file(g_log_path, false).fd;
    if (fd >= 0) {
      Buf b;
      timespec now{};
      char stamp[23];
      if (::clock_gettime(CLOCK_REALTIME, &now) == 0) {
        b.add(stamp, format_utc_millis(common::WallTime(int64_t(now.tv_sec) * 1'000'000'000 +
                                                        int64_t(now.tv_nsec)),
                                       stamp));
      } else {
        b.add("0000-00-00 00:00:00.000");  // no time to be had; the line keeps its layout
      }
      char name_buf[17];
      b.add(" ERR panic: thread '");
      b.add(thread_name_raw(name_buf));
      b.add("' panicked at '");
      b.add(sig == SIGSEGV ? "Segmentation fault" : "Fatal signal");
      b.add("': <signal handler>:0\nstack backtrace:\n");
      (void)!::write(fd, b.data, b.len);
      void* frames[kMaxFrames];
      const int n = ::backtrace(frames, kMaxFrames);
      ::backtrace_symbols_fd(frames, n, fd);
      ::close(fd);
    }
  }
  // The report may not return into the faulting code: restore the default
  // action and let the signal end the process (with a core dump if enabled).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(sig);
  errno = saved_errno;
}

}  // namespace wendral::logger

namespace wendral {

void panic(std::string_view message, std::source_location where) {
  logger::report_panic(message, where.file_name(), where.line());
  std::abort();
}

}  // namespace wendral
