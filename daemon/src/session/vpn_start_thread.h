#pragma once
// The VPN start thread ("ct_vpn_start"): one per VPN start. It makes a
// session, registers it, gives it its settings from the configuration and the
// environment, starts it (login, keys, approval), fetches the configuration,
// brings the VPN up and registers it. The outcome is in three cells shared
// with the connect thread. By default the session's own server-event stream
// serves the approval wait, the outbound monitor starts at bring-up and each
// VPN gets an events::ServerEvents over the session's outbound queue and the
// telemetry handle; tests replace any of them through the settings.
//
// The environment's values for the session are read_start_environment's, so
// a malformed one fails the start with the text start-up refuses it with.
//
// One exit: whatever ends a start that did not succeed (a failed step, a bad
// environment value, the temporary directory, an exception), its failure line
// is logged with the cause ("Failed to start session: {Exception}", "Failed
// to start VPN: {Exception}") and kept in the cells, the session it made
// static is destroyed, both handle cells are 0, done is set last and "VPN
// start thread completed with failure" is logged. A start that a stop ended
// (the session start's ClientRequestedToStop, or a stop that took the
// session's handle from its cell) logs the line at Info, and when the stop
// took the handle, the stop destroys the session, not the start.
//
// Threads: the body runs on its own thread with every signal blocked; the
// cells are single atomic words (the session cell is written at most twice,
// the VPN cell once, done last). Log target
// "quillfern_libwendral::connect_thread".

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/src/events/telemetry.h"
#include "daemon/src/host/env.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/session/session_start.h"
#include "daemon/src/vpn/bring_up.h"
#include "daemon/src/vpn/config_peers.h"
#include "wendral_ipc/src/config.h"

namespace wendral::session {

inline constexpr std::string_view kConnectThreadTarget = "quillfern_libwendral::connect_thread";

// Shared with the connect thread, which sets done to false before the spawn
// and reads the handles only after it has seen done.
struct VpnStartCells {
  std::atomic<SessionHandle> session_handle{0};
  std::atomic<VpnHandle> vpn_handle{0};
  std::atomic<bool> vpn_start_done{false};
  // The failure line of a start that did not succeed ("Failed to start
  // session: {cause}"). Written by the start thread before done; read and
  // cleared by the connect thread only after the join or before the spawn.
  std::string failure;
  // Tells the main loop, with a line for the operator, that the start found
  // the control service unreachable and goes on retrying. Set by the connect
  // thread before its first spawn; called on the start thread.
  std::function<void(std::string)> tell_unreachable;
};

// TMPDIR as the process has it, bytes unchecked (the start checks UTF-8).
[[nodiscard]] std::optional<std::string> process_tmpdir();
// The system host name (ipc::get_hostname); none when it cannot be read.
[[nodiscard]] std::optional<std::string> system_host_name();

// What the start takes from outside; production uses the defaults.
struct VpnStartSettings {
  Registry* registry = &Registry::process();
  env::Lookup env = env::process();
  // Where the default temporary directory goes; none: "/tmp".
  std::function<std::optional<std::string>()> tmpdir = process_tmpdir;
  // The session's client_host_name until the configuration names one.
  std::function<std::optional<std::string>()> host_name = system_host_name;
  // Session start's services; `start.events` none: the session's own
  // server-event stream (events::StreamApprovalEvents).
  StartServices start;
  // Completes the new record before it is registered (tests: resolvers,
  // trusted CA); none: nothing.
  std::function<void(Session&)> prepare_session;
  // The session start run under the sessions lock; none: Session::start.
  std::function<ExResult<void>(Session&)> start_session;
  // The configuration fetch, also kept in the VPN record for its refreshes.
  vpn::ConfigFetch fetch_config = vpn::fetch_config_checked;
  // `bring_up.environment.events` none: an events::ServerEvents for the new
  // VPN over the session's outbound queue and the telemetry handle.
  vpn::BringUpServices bring_up;
  // Bring-up's outbound monitor; none: events::start_outbound_monitor.
  std::function<void(Session&)> start_outbound_monitor;
  // The process's telemetry handle (start-up builds it); may be null.
  std::shared_ptr<events::Telemetry> telemetry;
};

// The variable's value when set (and valid UTF-8), else the default.
[[nodiscard]] std::string env_var_or(const env::Lookup& env, std::string_view name,
                                     std::string_view default_value);

// TMPDIR (else "/tmp") joined with "quillfern-wendral", created 0700; an
// existing one must be a directory (not a link) owned by the daemon's user,
// else (another local user took the name first) a new private directory
// "quillfern-wendral-XXXXXX" beside it is used (Warn). Failures: "Path
// encoding trouble" (TMPDIR not UTF-8), "Failed to create directory {path}:
// {reason}".
[[nodiscard]] ExResult<std::string> default_temp_dir(const std::optional<std::string>& tmpdir);

// The thread body (see above).
void vpn_start_thread(ipc::Config config, std::shared_ptr<VpnStartCells> cells,
                      std::shared_ptr<const VpnStartSettings> settings);

// Starts the body on a thread named "ct_vpn_start"; the caller joins it.
[[nodiscard]] std::thread spawn_vpn_start_thread(ipc::Config config,
                                                 std::shared_ptr<VpnStartCells> cells,
                                                 std::shared_ptr<const VpnStartSettings> settings);

}  // namespace wendral::session
