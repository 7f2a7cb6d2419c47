#pragma once
// The one way the daemon runs a host command line ("ip ...", "systemctl ...").
//
// A command line is plain words separated by single blanks: the first word is
// the program (looked up in PATH), every other word is one argument exactly as
// written. There is no shell, so no quoting, variables, wildcards or
// redirection; two blanks in a row give an empty argument. Callers build the
// line from validated values only (see host_names.h): a value with a blank in it
// would become two arguments.
//
// Threads: any thread may call; one process-wide lock runs the commands one at
// a time, held from before the child starts until its output has been logged.
// The time limit bounds how long one command can hold it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/src/exception.h"

namespace wendral::routing_linux {

inline constexpr std::string_view kLogTarget = "quillfern_libwendral::routing_linux";

struct ShellSettings {
  // A command still running this long after it started is killed together
  // with every process of its process group (each command gets its own), and
  // its status is TimedOut.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

// How a command that started came to an end.
struct ExitStatus {
  enum class Kind : uint8_t {
    Exited,    // `code` is its exit status (0 to 255)
    Signaled,  // `code` is the number of the signal that ended it
    TimedOut,  // over the time limit; it was killed (`code` is 0)
  };
  Kind kind = Kind::Exited;
  int code = 0;

  // Exited with status 0.
  [[nodiscard]] bool success() const { return kind == Kind::Exited && code == 0; }
  // "exit status 2", "killed by signal 9", "timed out".
  [[nodiscard]] std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

struct CommandOutcome {
  std::string output;  // standard output, "" when it is not valid UTF-8
  ExitStatus status;
  std::string errors;  // standard error, "" when it is not valid UTF-8
};

// Runs `command_line` with standard input from /dev/null and the daemon's
// environment less WENDRAL_AUTH_TOKEN, waits for it (at most
// the time limit) and returns its standard output with its exit status. Logs
// "# {command line}" (debug), "shell result: {stdout}" (debug) and "shell
// error: {stderr}" (error) when not empty, and for a command over the limit
// "Error: {command line} did not finish within {limit}; it was killed with its
// process group" (error). A command that runs and fails, or is killed, is no
// error: its status says so. A command that cannot be started, or whose output
// cannot be read, gives an Exception of kind 19 with the system's error text
// (after the error line "Error: {text}").
[[nodiscard]] ExResult<CommandOutcome> run_shell_command_with_status(
    std::string_view command_line, const ShellSettings& settings = {});

// The same with `input` as the command's standard input (e.g. the lines of
// `ip -batch -`), written whole to a memory file before the command starts.
[[nodiscard]] ExResult<CommandOutcome> run_shell_command_with_input(
    std::string_view command_line, std::string_view input, const ShellSettings& settings = {});

// The same, for callers that want the standard output only.
[[nodiscard]] ExResult<std::string> run_shell_command(std::string_view command_line,
                                                      const ShellSettings& settings = {});

}  // namespace wendral::routing_linux
