#pragma once
// Panic reporting: a broken invariant ends the process, but first the log gets
// one Error record (target "panic") naming the thread, the reason and the place,
// followed by a backtrace. The same report is written for an uncaught exception
// (std::terminate) and, from an async-signal-safe handler, for SIGSEGV.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendral {

// Logs the panic record, waits (briefly) until the logger has written it, and
// aborts the process. For broken invariants only; failures callers can handle
// are Exceptions. The place defaults to the caller's (std::source_location
// would do the same, but clang 14 with libstdc++ 12 cannot compile it).
[[noreturn]] void panic(std::string_view message, const char* file = __builtin_FILE(),
                        uint32_t line = __builtin_LINE());

}  // namespace wendral

namespace wendral::logger {

inline constexpr std::string_view kPanicTarget = "panic";

// "main" on the process's first thread, else the thread's name, or "<unnamed>"
// when it never got one of its own.
[[nodiscard]] std::string current_thread_name();

// "thread '<name>' panicked at '<message>': <file>:<line>".
[[nodiscard]] std::string panic_message(std::string_view thread_name, std::string_view message,
                                        std::string_view file, uint32_t line);

// Installs the std::terminate handler and the SIGSEGV handler (idempotent).
// The SIGSEGV report is appended to `log_path` directly: a faulting thread may
// hold the logger's locks or be inside the allocator, so the handler opens and
// writes the file with system calls only.
void install_panic_reporting(const std::filesystem::path& log_path);
// Stops the SIGSEGV handler from writing (the logger is gone).
void disable_fatal_signal_report();
// Whether the installed filter passes an Error record of target "panic"; read
// by the SIGSEGV handler, which cannot consult the filter itself.
void set_panic_records_enabled(bool enabled);

// The SIGSEGV handler: appends the report, then lets the signal end the process.
void fatal_signal_handler(int sig);

}  // namespace wendral::logger
