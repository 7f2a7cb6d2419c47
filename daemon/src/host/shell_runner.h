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

#include <string>
#include <string_view>

#include "daemon/src/exception.h"

namespace wendral::routing_linux {

inline constexpr std::string_view kLogTarget = "quillfern_libwendral::routing_linux";

// Runs `command_line` with standard input from /dev/null, waits for it and
// returns what it printed on standard output ("" when that is not valid UTF-8).
// A command that runs and fails is no error (its standard error is logged); a
// command that cannot be started, or whose output cannot be read, gives an
// Exception of kind 19 with the system's error text.
[[nodiscard]] ExResult<std::string> run_shell_command(std::string_view command_line);

}  // namespace wendral::routing_linux
