// The VPN start thread's body: every step that can fail returns its message,
// and the one exit below turns any failure (an exception included) into the
// same ending, so the connect thread always finds done set and both cells at
// 0 after a failed start, and no registry entry of it is left.
#include "daemon/src/session/vpn_start_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/thread.h"
#include "common/unicode.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/events/approval_events.h"
#include "daemon/src/events/outbound_messages.h"
#include "daemon/src/events/server_events.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/host/utils_unix_host.h"
#include "daemon/src/keys/key_dir.h"
#include "daemon/src/session/registered_vpn.h"
#include "daemon/src/session/start_environment.h"
#include "daemon/src/vpn/config_values.h"

namespace wendral::session {
namespace log = common::log;

namespace {

constexpr std::string_view kTarget = kConnectThreadTarget;

// Why the start stopped: logged once by the single exit.
struct StartFailure {
  std::string reason;
  bool stop_requested = false;  // the session start ended with ClientRequestedToStop
};

vpn::BringUpSession bring_up_view(Session& s) {
  vpn::BringUpSession v{s.vpn_ref()};
  v.tables = s.registry();
  v.handle = s.handle;
  v.interface_name = s.interface_name;
  v.mtu = s.mtu;
  v.local_listen_port = s.local_listen_port;
  v.socket_api_path = s.socket_api_path;
  v.tunnel_interface_path = s.tunnel_interface_path;
  v.injection_port = s.injection_port;
  v.apply_dns_search_suffix = s.apply_dns_search_suffix;
  v.handshake_method = s.handshake_method;
  v.public_ipv4 = s.public_ipv4;
  if (s.public_socket_address) v.dns_server = s.public_socket_address->ip();
  v.init_mtu = s.init_mtu;
  if (s.key_data) {
    v.handshake_cert = &s.key_data->handshake_cert;
    v.pq_secret_key = &s.key_data->pq_keypair.secret_key;
    v.rotating_key = &s.key_data->rotating_key;
  }
  v.log_events = &s.log_events;
  v.exclusions = &s.vpn_fields.exit_node_exclusions;
  v.stun_check_due = &s.vpn_fields.stun.due;
  return v;
}

// Step 15 under the sessions write lock: the VPN handle, or 0 with what
// stopped it in `cause`.
VpnHandle start_vpn(Registry& registry, SessionHandle h, const VpnStartSettings& settings,
                    std::string& cause) {
  auto sessions = registry.sessions.write("Get session lock for vpn start");
  if (h >= sessions->size()) {
    cause = fmt::format("Session handle {} is invalid", h);
    log::error(kLibTarget, "{}", cause);
    return 0;
  }
  Session* session = (*sessions)[h].get();
  if (session == nullptr) {
    cause = fmt::format("Session {} is None", h);
    log::error(kLibTarget, "{}", cause);
    return 0;
  }
  const common::Clock& clock = *session->clock;
  ExResult<std::unique_ptr<vpn::VPN>> vpn =
      ex(ExceptionType::ConfigurationFetchFailed, "Could not start vpn: Config fetch failed.");
  if (auto config = settings.fetch_config(*session)) {
    log::debug(vpn::kVpnTarget, "Initial config is\n{}", log::lazy([&] { return config->dump(); }));
    const common::WallTime now = clock.wall_now();
    const vpn::FetchedConfig fetched{*config, vpn::config_expiry_timestamp(*config, clock), now,
                                     now - common::Seconds(3600), settings.fetch_config};
    vpn::BringUpSession view = bring_up_view(*session);
    vpn::BringUpServices services = settings.bring_up;
    services.environment.relays = &registry.relay_table;
    services.start_outbound_monitor = [&]() -> ExResult<void> {
      if (!settings.start_outbound_monitor) {
        return events::start_outbound_monitor(registry, *session);
      }
      settings.start_outbound_monitor(*session);
      return {};
    };
    if (!services.environment.events) {
      services.environment.events = std::make_shared<events::ServerEvents>(
          registry, session->outbound.queue, settings.telemetry);
    }
    services.telemetry_enabled = settings.telemetry && settings.telemetry->enabled();
    vpn = vpn::bring_up(view, fetched, services);
  }
  if (!vpn) {
    cause = vpn.error().debug();
    log::error(kLibTarget, "error getting mut VPN, e={}", cause);
    session->errors.push_back(vpn.error());
    return 0;
  }
  const VpnHandle v = registry.vpn_start(std::make_unique<RegisteredVpn>(std::move(*vpn)));
  if (v == 0) cause = "no room for another VPN";
  return v;
}

// The failure line with its cause: "{what}: {cause}".
StartFailure failed(std::string_view what, std::string_view cause, bool stop_requested = false) {
  return StartFailure{cause.empty() ? std::string(what) : fmt::format("{}: {}", what, cause),
                      stop_requested};
}

// Everything after the session exists, up to the VPN handle.
std::optional<StartFailure> run_start(const ipc::Config& config, VpnStartCells& cells,
                                      const VpnStartSettings& settings, SessionHandle& made) {
  Registry& registry = *settings.registry;
  const env::Lookup& env = settings.env;
  log::info(kTarget, "Creating session");

  // 3. What the environment gives the session, checked as at start-up.
  auto from_env = read_start_environment(env);
  if (!from_env) return StartFailure{from_env.error().message};

  // 4.-7. The record.
  auto record = std::make_unique<Session>("network", *registry.settings().clock);
  record->secure_relay_port = from_env->secure_relay_port;
  record->max_connection_attempts = from_env->max_connection_attempts;
  record->injection_port = from_env->injection_port;
  record->name_resolution.address_pins = std::move(from_env->address_pins);
  // One PEM file of trust anchors added to the built-in roots, for a control
  // service whose certificate a private CA issued; unset: the built-in ones.
  record->resolver_settings.extra_ca_file = std::move(from_env->extra_ca_file);
  if (settings.host_name) record->client_host_name = settings.host_name().value_or("");
  (void)record->set_config("init_mtu", env_var_or(env, "WENDRAL_INIT_MTU", "auto"));
  if (settings.prepare_session) settings.prepare_session(*record);

  // 8.-9. Registered; the message thread may relay its texts from now on.
  const SessionHandle h = registry.make_session_static(record);
  if (h == 0) {
    log::error(kTarget, "===\nCOULD NOT MAKE SESSION STATIC\n===");
    return StartFailure{"Failed to create session"};
  }
  made = h;
  cells.session_handle.store(h);

  // 10.-11. Directories.
  auto key_dir = utils_unix::key_dir(env);
  if (!key_dir) return StartFailure{key_dir.error().message};
  auto default_temp = default_temp_dir(settings.tmpdir ? settings.tmpdir() : std::nullopt);
  if (!default_temp) return StartFailure{default_temp.error().message};
  const std::string temp_dir = env_var_or(env, "WENDRAL_TEMP_DIR", *default_temp);
  log::debug(kTarget, "Session handle is {}.", h);
  log::debug(kTarget, "Key dir is {}", *key_dir);
  log::debug(kTarget, "Temp dir is {}", temp_dir);

  // 12. Settings.
  const std::string interface_name = config.interface_name.value_or("wendral");
  const auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  registry.set_config(h, "vpn_server", config.server);
  registry.set_config(h, "username", config.username);
  registry.set_config(h, "zolt_auth_token", config.auth_token);
  log::debug(kTarget, "Using interface '{}'", interface_name);
  registry.set_config(h, "interface_name", interface_name);
  registry.set_config(h, "local_listen_port",
                      config.auto_listen_port ? "0" : std::to_string(config.local_listen_port));
  registry.set_config(h, "mtu", std::to_string(config.mtu));
  registry.set_config(h, "client_host_name", config.hostname);
  registry.set_config(h, "key_dir", *key_dir);
  registry.set_config(h, "temp_dir", temp_dir);
  registry.set_config(h, "apply_dns_search_suffix", text(config.apply_dns_search_suffix));
  registry.set_config(h, "use_dns_over_https", text(config.use_dns_over_https));
  registry.set_config(h, "session_listener", "0");

  // 13.-14. Session start.
  log::info(kTarget, "Starting session");
  StartServices services = settings.start;
  if (!services.on_unreachable) services.on_unreachable = cells.tell_unreachable;
  events::StreamApprovalEvents stream(registry);
  if (services.events == nullptr) services.events = &stream;
  // The session's errors go with the session: the cause is kept here.
  std::string cause;
  bool stop_requested = false;
  const auto start = [&](Session& s) {
    auto started = settings.start_session ? settings.start_session(s) : s.start(services);
    if (!started) {
      cause = started.error().debug();
      stop_requested = started.error().exception_type == ExceptionType::ClientRequestedToStop;
    }
    return started;
  };
  if (registry.start_session(h, start) == 0) {
    return failed("Failed to start session", cause, stop_requested);
  }

  // 15.-16. The VPN.
  log::info(kTarget, "Starting VPN");
  const VpnHandle v = start_vpn(registry, h, settings, cause);
  if (v == 0) return failed("Failed to start VPN", cause);
  log::info(kTarget, "VPN started");
  cells.vpn_handle.store(v);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> process_tmpdir() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_host_name() {
  auto name = ipc::get_hostname();
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::string env_var_or(const env::Lookup& env, std::string_view name,
                       std::string_view default_value) {
  auto value = env(name);
  return value ? std::move(*value) : std::string(default_value);
}

ExResult<std::string> default_temp_dir(const std::optional<std::string>& tmpdir) {
  if (tmpdir && !common::is_valid_utf8(*tmpdir)) {
    return ex(ExceptionType::SystemError, "Path encoding trouble");
  }
  const std::string path =
      dirpath::join(tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp", "quillfern-wendral");
  const auto failed = [&](std::string_view reason) {
    return ex(ExceptionType::SystemError,
              fmt::format("Failed to create directory {}: {}", path, reason));
  };
  const std::string parent = dirpath::parent(path);
  if (auto made = dirpath::create_dir_all(parent, 0777); !made) {
    return failed(made.error().message);
  }
  // The directory itself is private; a shared /tmp must not hand us someone
  // else's directory or a link to one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed(dirpath::system_error_text(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failed(dirpath::system_error_text(errno));
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
      return failed(dirpath::system_error_text(errno));
    }
    return path;
  }
  // Another user (or a link) holds the name, which anyone may take in a shared
  // /tmp: a fresh private directory of a unique name instead (mkdtemp makes
  // it 0700, and never reuses a name that exists).
  std::string unique = path + "-XXXXXX";
  if (::mkdtemp(unique.data()) == nullptr) return failed(dirpath::system_error_text(errno));
  log::warn(kTarget, "{} is {}; using {}", path,
            S_ISDIR(st.st_mode) ? "owned by another user" : "not a directory", unique);
  return unique;
}

void vpn_start_thread(ipc::Config config, std::shared_ptr<VpnStartCells> cells,
                      std::shared_ptr<const VpnStartSettings> settings) {
  log::debug(kTarget, "VPN start thread running");
  utils_unix::set_signals_blocked(true);
  SessionHandle made = 0;
  std::optional<StartFailure> failure;
  try {
    failure = run_start(config, *cells, *settings, made);
  } catch (const std::exception& e) {
    failure = StartFailure{fmt::format("VPN start ended by an exception: {}", e.what())};
  } catch (...) {
    failure = StartFailure{"VPN start ended by an exception"};
  }
  if (!failure) {
    cells->vpn_start_done.store(true);
    log::info(kTarget, "VPN start thread completed with success");
    return;
  }
  // The single exit of a start that did not succeed. A stop takes the
  // session's handle out of its cell and destroys the session itself: a start
  // that finds its handle taken was stopped and leaves the destroy to the stop
  // (a second destroy would only find the handle gone). A stop is what the
  // user asked for, not an error.
  const bool taken = made != 0 && cells->session_handle.exchange(0) != made;
  if (taken || failure->stop_requested) {
    log::info(kTarget, "{}", failure->reason);
  } else {
    log::error(kTarget, "{}", failure->reason);
  }
  if (made != 0 && !taken) settings->registry->destroy_session(made);
  cells->failure = std::move(failure->reason);
  cells->session_handle.store(0);
  cells->vpn_handle.store(0);
  cells->vpn_start_done.store(true);
  log::info(kTarget, "VPN start thread completed with failure");
}

std::thread spawn_vpn_start_thread(ipc::Config config, std::shared_ptr<VpnStartCells> cells,
                                   std::shared_ptr<const VpnStartSettings> settings) {
  return std::thread([config = std::move(config), cells = std::move(cells),
                      settings = std::move(settings)]() mutable {
    common::set_current_thread_name("ct_vpn_start");
    vpn_start_thread(std::move(config), std::move(cells), std::move(settings));
  });
}

}  // namespace wendral::session
