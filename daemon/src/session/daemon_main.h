#pragma once
// Program entry and start-up: the version banner, the single-instance lock,
// the key directory, "config.json" with the command-line and environment
// overrides, the variables each VPN start reads (read_start_environment), the
// logger, the termination signals, remote logging, the connect thread, then
// the IPC or the plain main loop. Every return after the logger started (an
// Exception included) stops telemetry and the logger.
//
// Threads: the process's initial thread, which becomes the main-loop thread
// with every signal unblocked; the signal handlers only store into one flag.
// Log targets "quillfern_libwendral::mainloop", "::telemetry",
// "::connect_thread".

#include <atomic>
#include <iosfwd>
#include <string>
#include <string_view>

#include "daemon/src/cli/args.h"
#include "daemon/src/exception.h"
#include "daemon/src/host/env.h"
#include "daemon/src/log/log_writer.h"
#include "wendral_ipc/src/config.h"
#include "wendral_ipc/src/ipc_unix.h"

namespace wendral {

// Bound in the abstract namespace (no file): held until the process exits.
inline constexpr std::string_view kInstanceLockName = "quillfern-wendral-client";
// The logging level when --logging-level is not given.
inline constexpr std::string_view kLogLevelVariable = "WENDRAL_LOG";
// The auth token when --auth-token is not given; taken out of the process
// environment at start-up.
inline constexpr std::string_view kAuthTokenVariable = "WENDRAL_AUTH_TOKEN";

// "Quillfern Wendral for armhf version 3.9.2, build 56v5er7, compiled ...".
[[nodiscard]] std::string version_banner();

struct EntrySettings {
  env::Lookup env = env::process();
  std::ostream* out = nullptr;  // none: std::cout
  logger::LoggerSettings log;
  ipc::UnixSocketSettings socket;
};

// The overrides over `config`, in their fixed order: the command line wins,
// then the environment; the first malformed environment value ends it
// (InvalidValue "Invalid {VARIABLE} value {text}").
[[nodiscard]] ExResult<ipc::Config> apply_overrides(ipc::Config config, const Args& args,
                                                    const env::Lookup& env);

// Start-up and the main loop (above). Success, or the Exception that ended it.
[[nodiscard]] ExResult<void> daemon_main(const Args& args, EntrySettings settings = {});

// The process: descriptors 0 to 2 opened on /dev/null when closed, SIGPIPE
// ignored, the allocator's trim and mmap thresholds fixed, the command line
// parsed (a bad one exits in the parser) and the auth token overwritten in
// it, WENDRAL_AUTH_TOKEN taken out of the process environment (daemon_main
// still reads it), then daemon_main; 0 on success, else "Error: " + the
// Exception's debug form on standard error and 1.
int program_main(int argc, char** argv);

}  // namespace wendral
