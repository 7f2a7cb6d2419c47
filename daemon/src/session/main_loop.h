#pragma once
// The main loops on the program's initial thread. The IPC loop serves one
// front end at a time over the IPC socket: it answers queries from its own
// state, forwards commands to the connect thread, turns its events into
// replies, saves "config.json" once the connect thread has accepted a
// configuration, starts the VPN automatically (at most three times between two
// front-end commands) and recovers from a key the control service refused by
// deleting the key files and starting again. The plain loop runs without a
// front end: it hands the configuration to the connect thread, starts the VPN,
// prints log-in links and ends on the first serious event. Both end on a
// termination signal or when the connect thread has terminated, and both stop
// the connect thread before they return.
//
// Automatic starts are paced: while a start's outcome is awaited none is
// sent, and after a failed start the next automatic one waits 1 s, then 2 s,
// 4 s, ... up to 60 s; a start that succeeds, a new configuration and a front
// end's StartVpn start the pacing over. (Each failed start is a login and a
// registration at the control service.) Both loops print the failure line of
// a failed start on standard error, once for as long as the same line
// repeats, and in the same way the line of a start that found the control
// service unreachable and goes on retrying (told again after a start that
// succeeded). Lines that differ only in how long the attempt took ("... after
// 17 ms") count as the same line. The IPC loop also says there, once, that it
// waits for a front end: at start-up with the fields an incomplete
// configuration lacks, and when its last automatic start has failed.
//
// Who may change state: only root, the daemon's user and the front-end group
// reach the loop (the IPC transport checks each connection's SO_PEERCRED).
// GetConfig shows the token as "<redacted>"; a SetConfig that sends that
// value back keeps the token only when the server's scheme, host and port are
// unchanged, else the configuration goes on without one.
// A log copy is made with the rights of the connection's user, never of a
// user the message names, and is answered by its outcome. "config.json" is
// written 0600 through a temporary file and a rename; the umask is left alone.
//
// Threads: the initial thread only; nothing here takes a lock of its own.
// Log target "quillfern_libwendral::mainloop".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "daemon/src/events/telemetry.h"
#include "daemon/src/exception.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/session/connect_thread.h"
#include "wendral_ipc/src/config.h"
#include "wendral_ipc/src/ipc_unix.h"
#include "wendral_ipc/src/message.h"

namespace wendral::mainloop {

inline constexpr std::string_view kMainLoopTarget = "quillfern_libwendral::mainloop";
// Automatic starts (key recoveries included) between two front-end commands.
inline constexpr uint64_t kMaxAutoStarts = 3;
// The waits before an automatic start after a failed one: the first, doubled
// after each further failure up to the last.
inline constexpr common::Nanos kFirstRestartWait = std::chrono::seconds(1);
inline constexpr common::Nanos kLastRestartWait = std::chrono::seconds(60);
// The start of every panic text about a key the control service would not
// take, those of the key upload ("..., code ATS-n") included.
inline constexpr std::string_view kKeyNotActivated = "Could not activate the key";

struct MainLoopSettings {
  ipc::UnixSocketSettings socket;  // IPC mode
  // The key directory's environment and the key reset's host.
  const key::Host* host = &key::Host::system();
  const common::Clock* clock = &common::SystemClock::instance();
  // Standard output of the plain loop; none: stdout.
  std::function<void(std::string_view)> print;
  // Standard error of both loops; none: stderr.
  std::function<void(std::string_view)> print_error;
  // The first wait before an automatic start after a failed one.
  common::Nanos first_restart_wait = kFirstRestartWait;
  // The plain loop's 40 ms pause; none: it sleeps.
  std::function<void(common::Nanos)> sleep;
};

struct MainLoopContext {
  ipc::Config config;  // the effective configuration
  session::ConnectThread& connect;
  std::shared_ptr<events::Telemetry> telemetry;  // none: nothing is mirrored
  const std::atomic<bool>& terminate_requested;
  MainLoopSettings settings;
};

// VPN_STATE_OF and RESPONSE_CODE_OF (none for events with replies of their own).
[[nodiscard]] ipc::VpnState vpn_state_of(session::ConnectThreadState state);
[[nodiscard]] std::optional<ipc::ResponseCode> response_code_of(
    session::ConnectThreadEvent::Type event);

// Errors: IpcError "Failed to connect to IPC: " + the code's name.
[[nodiscard]] ExResult<void> ipc_main_loop(MainLoopContext& context);
// Errors: ConfigurationIncomplete "Configuration is invalid" (the invalid
// fields are printed on standard error first).
[[nodiscard]] ExResult<void> plain_main_loop(MainLoopContext& context);

// What the plain loop prints on standard error for an invalid configuration:
// "Configuration is invalid:" and invalid_field_lines().
[[nodiscard]] std::string invalid_config_text(const ipc::Config& config);
// A line per invalid field with the option and variable that set it and why
// ("  mtu (--mtu, WENDRAL_MTU): 50 is below 68").
[[nodiscard]] std::string invalid_field_lines(const ipc::Config& config);

// What the plain loop prints for a log-in link: the URL paragraph, and the
// browser hint with the proxy only when the proxy is a plain host[:port] and
// the URL holds nothing a shell would interpret. No control characters.
[[nodiscard]] std::string login_text(std::string_view link);

}  // namespace wendral::mainloop
