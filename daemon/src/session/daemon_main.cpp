#include "daemon/src/session/daemon_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <tuple>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "daemon/src/events/telemetry.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/host/utils_unix_host.h"
#include "daemon/src/keys/key_dir.h"
#include "daemon/src/log/logger.h"
#include "daemon/src/session/build_info.h"
#include "daemon/src/session/connect_thread.h"
#include "daemon/src/session/main_loop.h"
#include "daemon/src/session/start_environment.h"
#include "daemon/src/session/vpn_start_thread.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral {

namespace log = common::log;

std::string version_banner() {
  return fmt::format("Quillfern Wendral for {} version {}, build {}, compiled {}", kBuildArch,
                     kBuildVersion, kBuildShortCommit, kBuildTime);
}

namespace {

// glibc's own default for both thresholds (program_main).
constexpr int kAllocatorThreshold = 128 * 1024;

// Set by the termination signals, never cleared; read by the main loop.
std::atomic<bool> g_terminate_requested{false};

extern "C" void request_termination(int) { g_terminate_requested.store(true); }

std::string errno_name(int err) {
  const char* name = ::strerrorname_np(err);
  return name != nullptr ? name : fmt::format("{}", err);
}

// The lock socket: bound under the abstract name (address length 2 + 1 + 24
// = 27, no terminating zero) and kept open until the process exits.
ExResult<void> take_instance_lock() {
  static common::UniqueFd held;
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int err = 0;
  if (fd.get() < 0) {
    err = errno;
  } else {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';
    kInstanceLockName.copy(address.sun_path + 1, kInstanceLockName.size());
    const auto length =
        static_cast<socklen_t>(sizeof(address.sun_family) + 1 + kInstanceLockName.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) err = errno;
  }
  if (err == EADDRINUSE) {
    return ex(ExceptionType::AlreadyRunning, "Quillfern Wendral Client is already running.");
  }
  if (err != 0) {
    return ex(ExceptionType::PermissionDenied,
              fmt::format("Failed to acquire single-instance lock: Errno({})", errno_name(err)));
  }
  held = std::move(fd);
  return {};
}

ipc::Config load_config(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return ipc::Config::defaults();
  auto loaded = ipc::load_config_file(path);
  if (!loaded) {
    log::warn(mainloop::kMainLoopTarget, "Failed to load Config: {}", loaded.error().message);
    return ipc::Config::defaults();
  }
  return std::move(*loaded);
}

ExResult<void> invalid_value(std::string_view variable, std::string_view value) {
  return ex(ExceptionType::InvalidValue, fmt::format("Invalid {} value {}", variable, value));
}

// One text field: the command line, else the variable, else as loaded.
void text_override(std::string& field, const std::optional<std::string>& arg,
                   const env::Lookup& env, std::string_view variable) {
  if (arg) {
    field = *arg;
  } else if (auto value = env(variable)) {
    field = std::move(*value);
  }
}

ExResult<void> port_override(uint16_t& field, const std::optional<uint16_t>& arg,
                             const env::Lookup& env, std::string_view variable, bool& given) {
  given = false;
  if (arg) {
    field = *arg;
    given = true;
  } else if (auto value = env(variable)) {
    const auto parsed = strings::parse_u16(*value);
    if (!parsed) return invalid_value(variable, *value);
    field = *parsed;
    given = true;
  }
  return {};
}

ExResult<void> bool_override(bool& field, const std::optional<bool>& arg, const env::Lookup& env,
                             std::string_view variable) {
  if (arg) {
    field = *arg;
  } else if (auto value = env(variable)) {
    if (*value == "true") {
      field = true;
    } else if (*value == "false") {
      field = false;
    } else {
      return invalid_value(variable, *value);
    }
  }
  return {};
}

}  // namespace

ExResult<ipc::Config> apply_overrides(ipc::Config c, const Args& args, const env::Lookup& env) {
  text_override(c.server, args.server, env, "WENDRAL_SERVER");
  text_override(c.username, args.username, env, "WENDRAL_USERNAME");
  text_override(c.auth_token, args.auth_token, env, kAuthTokenVariable);
  text_override(c.hostname, args.hostname, env, "WENDRAL_OVERRIDE_HOSTNAME");
  if (args.interface_prefix) {
    c.interface_name = *args.interface_prefix;
  } else if (auto value = env("WENDRAL_INTERFACE_PREFIX")) {
    c.interface_name = std::move(*value);
  }
  bool port_given = false;
  if (auto r = port_override(c.local_listen_port, args.local_listen_port, env,
                             "WENDRAL_LISTEN_PORT", port_given);
      !r) {
    return common::Unexpected<Exception>(r.error());
  }
  if (port_given) c.auto_listen_port = false;
  for (auto [field, arg, variable] :
       {std::tuple{&c.auto_listen_port, &args.auto_listen_port, "WENDRAL_AUTO_LISTEN_PORT"},
        std::tuple{&c.apply_dns_search_suffix, &args.apply_dns_search_suffix,
                   "WENDRAL_APPLY_DNS_SEARCH_SUFFIX"},
        std::tuple{&c.use_dns_over_https, &args.use_dns_over_https,
                   "WENDRAL_USE_DNS_OVER_HTTPS"}}) {
    if (auto r = bool_override(*field, *arg, env, variable); !r) {
      return common::Unexpected<Exception>(r.error());
    }
  }
  bool mtu_given = false;
  if (auto r = port_override(c.mtu, args.mtu, env, "WENDRAL_MTU", mtu_given); !r) {
    return common::Unexpected<Exception>(r.error());
  }
  text_override(c.logging_level, args.logging_level, env, kLogLevelVariable);
  if (args.telemetry_enabled) {
    c.telemetry_enabled = *args.telemetry_enabled;
  } else {
    // Unset counts as "true": telemetry is on unless switched off here.
    const std::string value = env("WENDRAL_ENABLE_TELEMETRY").value_or("true");
    if (value == "true") {
      c.telemetry_enabled = true;
    } else if (value == "false") {
      c.telemetry_enabled = false;
    } else {
      log::info(mainloop::kMainLoopTarget,
                "Error parsing WENDRAL_ENABLE_TELEMETRY: provided string was not `true` or "
                "`false`");
    }
  }
  return c;
}

ExResult<void> daemon_main(const Args& args, EntrySettings settings) {
  std::ostream& out = settings.out != nullptr ? *settings.out : std::cout;
  if (args.show_version) {
    out << version_banner() << "\n";
    out.flush();
    return {};
  }
  if (auto locked = take_instance_lock(); !locked) return locked;

  auto dir = utils_unix::key_dir(settings.env);
  if (!dir) return common::Unexpected<Exception>(dir.error());
  auto config = apply_overrides(load_config(std::filesystem::path(*dir) / "config.json"), args,
                                settings.env);
  if (!config) return common::Unexpected<Exception>(config.error());
  // What each VPN start takes from the environment: a malformed value would
  // fail every start, so it ends start-up here.
  if (auto from_env = session::read_start_environment(settings.env); !from_env) {
    return common::Unexpected<Exception>(from_env.error());
  }

  logger::init(config->logging_level, settings.log);
  std::shared_ptr<events::Telemetry> telemetry;
  // Whatever ends start-up or the loop from here stops telemetry and the logger.
  struct Shutdown {
    std::shared_ptr<events::Telemetry>& telemetry;
    ~Shutdown() {
      if (telemetry) telemetry->stop();
      telemetry.reset();
      logger::shutdown();
    }
  } shutdown{telemetry};

  utils_unix::set_signals_blocked(false);
  struct sigaction action {};
  action.sa_handler = request_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);

  events::TelemetrySettings telemetry_settings =
      events::telemetry_settings_from(settings.env, events::TelemetrySettings{});
  telemetry_settings.telemetry_enabled = config->telemetry_enabled;
  telemetry_settings.control_service = config->server;
  telemetry_settings.endpoint = config->hostname;
  telemetry_settings.user_name = config->username;
  const std::string telemetry_host = telemetry_settings.host;
  telemetry = events::Telemetry::start(std::move(telemetry_settings));

  // Every VPN this process starts runs on this host's environment (local
  // address, route commands, exclusions, process environment) and reports
  // through this telemetry handle.
  auto start_settings = std::make_shared<session::VpnStartSettings>();
  start_settings->bring_up.environment = vpn::system_vpn_environment(telemetry_host);
  start_settings->telemetry = telemetry;
  session::ConnectThreadServices connect_services;
  connect_services.start_settings = std::move(start_settings);
  auto connect = session::ConnectThread::start(std::move(connect_services));
  mainloop::MainLoopContext context{*config, *connect, telemetry, g_terminate_requested, {}};
  context.settings.socket = settings.socket;
  auto result = args.ipc_mode ? mainloop::ipc_main_loop(context)
                              : mainloop::plain_main_loop(context);
  connect.reset();
  return result;
}

int program_main(int argc, char** argv) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // glibc raises its trim and mmap thresholds each time a large mapped block
  // is freed (a status text of thousands of peers is megabytes), up to 64 MB
  // and 32 MB: from then on the free memory at the top of each thread's heap
  // stays with the process, and malloc_trim does not reach it outside the
  // main heap. Fixed at glibc's defaults, a large block comes from the system
  // and goes back to it each time, and a heap gives back its free top beyond
  // 128 KiB: after thousands of peers come and go, the daemon shrinks again.
  (void)::mallopt(M_TRIM_THRESHOLD, kAllocatorThreshold);
  (void)::mallopt(M_MMAP_THRESHOLD, kAllocatorThreshold);

  auto args = parse_args(argc, argv, std::cout, std::cerr);
  hide_auth_token(argc, argv);
  if (!args) return args.error().status;
  // The commands the daemon runs inherit its environment; none of them needs
  // the token.
  EntrySettings settings;
  settings.env = env::with_value(env::process(), std::string(kAuthTokenVariable),
                                 env::take_from_process(kAuthTokenVariable.data()));
  auto result = daemon_main(*args, std::move(settings));
  if (!result) {
    std::cerr << "Error: " << result.error().debug() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace wendral
