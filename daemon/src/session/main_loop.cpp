#include "daemon/src/session/main_loop.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <variant>
#include <vector>

#include "common/log.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/keys/key_dir.h"
#include "daemon/src/keys/key_reset.h"
#include "daemon/src/log/logger.h"
#include "daemon/src/session/build_info.h"
#include "wendral_ipc/src/ipc.h"

namespace wendral::mainloop {

namespace log = common::log;
using session::ConnectThreadCommand;
using session::ConnectThreadEvent;
using session::ConnectThreadState;
using session::SessionMessageKind;
using Cmd = ConnectThreadCommand::Type;
using Ev = ConnectThreadEvent::Type;
using ipc::Message;
using ipc::ResponseCode;
using ipc::VpnState;

ipc::VpnState vpn_state_of(ConnectThreadState state) {
  switch (state) {
    case ConnectThreadState::VpnStarting: return VpnState::VPNStarting;
    case ConnectThreadState::VpnStarted: return VpnState::VPNRunning;
    case ConnectThreadState::VpnStopping: return VpnState::VPNStopping;
    default: return VpnState::VPNIdle;
  }
}

std::optional<ipc::ResponseCode> response_code_of(ConnectThreadEvent::Type event) {
  switch (event) {
    case Ev::ConfigInvalid: return ResponseCode::ConfigSetFailed;
    case Ev::VpnStarting: return ResponseCode::Ok;
    case Ev::VpnStarted: return ResponseCode::StartVpnSuccess;
    case Ev::VpnStartFailed: return ResponseCode::StartVpnFailed;
    case Ev::VpnStopping: return ResponseCode::Ok;
    case Ev::VpnStopped: return ResponseCode::StopVpnSuccess;
    case Ev::VpnStopFailed: return ResponseCode::StopVpnFailed;
    case Ev::InvalidState: return ResponseCode::StateError;
    default: return std::nullopt;
  }
}

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The text without C0 controls and DEL; C1 controls (U+0080..U+009F, two
// bytes in UTF-8) go too.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_control(c)) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// host or host:port, the host made of letters, digits, "." and "-" (or an
// IPv6 address in brackets), the port of one to five digits.
bool plain_host_port(std::string_view text) {
  if (text.empty()) return false;
  std::string_view host = text;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    host = host.substr(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
    host = host.substr(1);
    if (host.empty() || host.size() > 5) return false;
    for (char c : host) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  const size_t colon = host.find(':');
  std::string_view port;
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  }
  return true;
}

// Nothing a POSIX shell would run, expand or split. "?" (in every query
// string) and "#" inside a word are taken as they are.
bool shell_safe(std::string_view text) {
  constexpr std::string_view kSpecial = "`$&;|<>()'\"\\!*[]{}~ \t";
  return !text.empty() && text.find_first_of(kSpecial) == std::string_view::npos &&
         text.front() != '-';
}

class Mirror {
 public:
  explicit Mirror(std::shared_ptr<events::Telemetry> telemetry)
      : telemetry_(std::move(telemetry)) {}
  void operator()(std::string_view text, uint8_t severity) const {
    if (telemetry_ && telemetry_->enabled()) events::remote_log(*telemetry_, text, severity);
  }

 private:
  std::shared_ptr<events::Telemetry> telemetry_;
};

void pause(const MainLoopSettings& settings, common::Nanos d) {
  if (settings.sleep) {
    settings.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The same control service: the same text, or the same scheme, host and port.
bool same_server(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto from = network::origin_of(a);
  const auto to = network::origin_of(b);
  return from && to && from->same_as(*to);
}

// The terminal: `to` when set (tests), else the stream.
void print_text(const std::function<void(std::string_view)>& to, FILE* stream,
                std::string_view text) {
  if (to) {
    to(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  }
}

bool is_key_not_activated(std::string_view text) { return text.starts_with(kKeyNotActivated); }

// The text without the durations the HTTP library puts in its failures
// ("Failed to connect to ... after 17 ms", "... timed out after 30000
// milliseconds"): two attempts that failed alike tell one cause, however long
// each took.
std::string without_durations(std::string_view text) {
  constexpr std::string_view kAfter = "after ";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kAfter); at != std::string_view::npos;
       at = text.find(kAfter, from)) {
    const size_t digits = at + kAfter.size();
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view unit = text.substr(end);
    out.append(text.substr(from, digits - from));
    from = end > digits && (unit.starts_with(" ms") || unit.starts_with(" milliseconds"))
               ? end
               : digits;
  }
  out.append(text.substr(from));
  return out;
}

// When the next automatic start may go: not while a start's outcome is
// awaited, and after a failed start not before its wait has passed.
class RestartPacing {
 public:
  RestartPacing(const common::Clock& clock, common::Nanos first)
      : clock_(&clock), first_(first), wait_(first) {}

  // A StartVpn went to the connect thread.
  void started() { awaiting_ = true; }
  // What the connect thread's event says about the awaited start.
  void note(Ev event) {
    switch (event) {
      case Ev::VpnStartFailed:
        awaiting_ = false;
        not_before_ = clock_->now() + wait_;
        wait_ = std::min(wait_ * 2, kLastRestartWait);
        break;
      case Ev::VpnStarted:
      case Ev::ConfigSet: restart(); break;
      case Ev::InvalidState:  // refused: no outcome comes
      case Ev::VpnStopped: awaiting_ = false; break;
      default: break;
    }
  }
  // A success, a new configuration or a front end's StartVpn.
  void restart() {
    awaiting_ = false;
    not_before_.reset();
    wait_ = first_;
  }
  // A start went and its outcome has not come.
  [[nodiscard]] bool awaiting() const { return awaiting_; }
  [[nodiscard]] bool may_start() const {
    return !awaiting_ && (!not_before_ || clock_->now() >= *not_before_);
  }

 private:
  const common::Clock* clock_;
  common::Nanos first_;
  common::Nanos wait_;
  bool awaiting_ = false;
  std::optional<common::MonoTime> not_before_;
};

// What the terminal (a service manager's journal) is told about starts: each
// failure line, each word about an unreachable control service and each
// refused command, once for as long as it repeats; the log has every one. A
// start that succeeds has a later outage told again, and a new round (a front
// end's command) has everything told again: what its own start met belongs
// to it.
class StartNotices {
 public:
  explicit StartNotices(const std::function<void(std::string_view)>& print) : print_(print) {}

  void note(const ConnectThreadEvent& e) {
    switch (e.type) {
      case Ev::VpnStartFailed: show(e.text, failure_shown_); break;
      case Ev::ServiceUnreachable: show(e.text, unreachable_shown_); break;
      case Ev::InvalidState: show(e.text, refusal_shown_); break;
      case Ev::VpnStarted: unreachable_shown_.clear(); break;
      default: break;
    }
  }

  void new_round() {
    failure_shown_.clear();
    unreachable_shown_.clear();
    refusal_shown_.clear();
  }

 private:
  // `line` unless it tells what `shown` told, durations aside.
  void show(const std::string& line, std::string& shown) {
    std::string cause = without_durations(line);
    if (line.empty() || cause == shown) return;
    shown = std::move(cause);
    print_text(print_, stderr, line + "\n");
  }

  const std::function<void(std::string_view)>& print_;
  std::string failure_shown_;
  std::string unreachable_shown_;
  std::string refusal_shown_;
};

// The key reset, after the VPN whose key was refused is stopped: the stop
// comes first so the StartVpn that follows is accepted.
void recover_key(MainLoopContext& c) {
  log::info(kMainLoopTarget, "Attempting to recover from 'Could not activate the key' panic");
  const ConnectThreadState s = c.connect.state();
  if (s == ConnectThreadState::VpnStarting || s == ConnectThreadState::VpnStarted) {
    c.connect.send(ConnectThreadCommand::of(Cmd::StopVpn));
  }
  delete_key_files(*c.settings.host);
  c.connect.send(ConnectThreadCommand::of(Cmd::StartVpn));
}

common::Status save_config(const MainLoopContext& c) {
  auto dir = utils_unix::key_dir(c.settings.host->env);
  if (!dir) return common::fail(dir.error().message);
  return ipc::save_config_file(std::filesystem::path(*dir) / "config.json", c.config);
}

// Where front ends find the IPC loop, for the terminal: the settings' path,
// else the daemon side's own.
std::string socket_path(const ipc::UnixSocketSettings& settings) {
  if (!settings.path.empty()) return settings.path;
  auto path = ipc::ipc_socket_path(ipc::IpcSide::Wendral);
  return path ? *path : std::string("the IPC socket");
}

class IpcLoop {
 public:
  IpcLoop(MainLoopContext& c, ipc::IpcChannel& channel)
      : c_(c),
        channel_(channel),
        socket_path_(socket_path(c.settings.socket)),
        mirror_(c.telemetry),
        pacing_(*c.settings.clock, c.settings.first_restart_wait),
        notices_(c.settings.print_error) {}

  void run() {
    common::Millis budget{250};
    for (;;) {
      const common::MonoTime start = c_.settings.clock->now();
      stop_after_panic_ = false;

      auto received = channel_.receive(budget);
      if (!received) {
        if (received.error() != ipc::IpcErrorCode::NotConnected) {
          log::error(kMainLoopTarget, "Error getting message from IPC: {}",
                     ipc::error_code_name(received.error()));
        }
      } else if (*received) {
        if (auto reply = handle_message(**received)) send(*reply, /*mirror_failure=*/true);
      }

      if (auto event = c_.connect.next_event(common::Nanos(0))) {
        if (event->type == Ev::Terminating) {
          log::info(kMainLoopTarget, "Wendral is terminating");
          return;
        }
        pacing_.note(event->type);
        // The awaited start's outcome (or its refusal) has come: the start is
        // no longer pending, also when it failed so fast that this loop never
        // saw the state leave Configured.
        if (!pacing_.awaiting()) autostart_pending_ = false;
        notices_.note(*event);
        if (auto reply = handle_event(*event)) send(*reply, /*mirror_failure=*/false);
      }

      const ConnectThreadState s = c_.connect.state();
      if (stop_after_panic_ &&
          (s == ConnectThreadState::VpnStarting || s == ConnectThreadState::VpnStarted)) {
        c_.connect.send(ConnectThreadCommand::of(Cmd::StopVpn));
      }
      if (c_.terminate_requested.load()) {
        log::info(kMainLoopTarget, "Terminating due to signal");
        return;
      }
      if (s != ConnectThreadState::Configured) {
        autostart_pending_ = false;
        if (s == ConnectThreadState::Terminating) {
          log::info(kMainLoopTarget, "Terminating as the connect thread has terminated");
          return;
        }
      } else if (start_attempts_ < kMaxAutoStarts && !autostart_pending_ &&
                 pacing_.may_start()) {
        log::debug(kMainLoopTarget, "Attempting to start the VPN");
        c_.connect.send(ConnectThreadCommand::of(Cmd::StartVpn));
        pacing_.started();
        ++start_attempts_;
        autostart_pending_ = true;
      } else if (start_attempts_ >= kMaxAutoStarts && !autostart_pending_ &&
                 !pacing_.awaiting()) {
        tell_given_up();
      }

      const auto e = std::chrono::duration_cast<common::Millis>(c_.settings.clock->now() - start);
      if (e.count() < 0) {
        budget = common::Millis(250);
      } else {
        budget = e.count() <= 250 ? common::Millis(250) - e : common::Millis(0);
      }
    }
  }

 private:
  // The last automatic start has failed: the terminal hears that the loop now
  // waits for the front end (once until the front end's next command).
  void tell_given_up() {
    if (given_up_told_) return;
    given_up_told_ = true;
    print_text(c_.settings.print_error, stderr,
               fmt::format("No more automatic starts after {} failed ones; waiting for a front "
                           "end on {} to start the VPN\n",
                           kMaxAutoStarts, socket_path_));
  }

  // A front end's SetConfig, StartVpn or StopVpn: the automatic starts count
  // afresh, and the terminal hears again what the starts from here meet.
  void front_end_command() {
    start_attempts_ = 0;
    given_up_told_ = false;
    notices_.new_round();
  }

  Message state_reply(ResponseCode code) const {
    return Message::State{vpn_state_of(c_.connect.state()), code};
  }

  void send(const Message& reply, bool mirror_failure) {
    auto sent = channel_.send(reply);
    if (!sent && sent.error() != ipc::IpcErrorCode::NotConnected) {
      const std::string text =
          fmt::format("Error sending response via IPC: {}", ipc::error_code_name(sent.error()));
      log::error(kMainLoopTarget, "{}", text);
      if (mirror_failure) mirror_(text, 3);
    }
  }

  std::optional<Message> handle_message(const ipc::ReceivedMessage& received) {
    const Message& m = received.message;
    if (m.is<Message::GetState>()) return state_reply(ResponseCode::Ok);
    if (m.is<Message::GetConfig>()) {
      // The token stays here: every member of the front-end group may ask.
      ipc::Config shown = c_.config;
      if (!shown.auth_token.empty()) shown.auth_token = ipc::kRedactedAuthToken;
      return Message::Config{std::move(shown)};
    }
    if (m.is<Message::CheckAuth>()) {
      if (pending_login_link_) return Message::Auth{*pending_login_link_};
      return std::nullopt;
    }
    if (const auto* set = m.get_if<Message::SetConfig>()) {
      ipc::Config previous = std::move(c_.config);
      c_.config = set->config;
      // A configuration read with GetConfig and sent back keeps the token, but
      // only for the server it was given for: a front end must not redirect it.
      if (c_.config.auth_token == ipc::kRedactedAuthToken) {
        c_.config.auth_token =
            same_server(previous.server, c_.config.server) ? previous.auth_token : std::string();
      }
      c_.connect.send(ConnectThreadCommand::set_config(c_.config));
      front_end_command();
      return std::nullopt;
    }
    if (m.is<Message::StartVpn>() || m.is<Message::StopVpn>()) {
      const bool start = m.is<Message::StartVpn>();
      c_.connect.send(ConnectThreadCommand::of(start ? Cmd::StartVpn : Cmd::StopVpn));
      if (start) {
        pacing_.restart();
        pacing_.started();
      }
      front_end_command();
      return std::nullopt;
    }
    if (const auto* save = m.get_if<Message::SaveLogFile>()) {
      // The copy belongs to whoever is on the connection; user_creds is not
      // looked at.
      bool copied = false;
      if (received.sender) {
        auto r = logger::request_log_copy(save->file_path, received.sender->uid);
        if (!r) log::error(kMainLoopTarget, "Failed to save log file: {}", r.error().message);
        copied = r.has_value();
      }
      return state_reply(copied ? ResponseCode::SaveLogFileSuccess
                                : ResponseCode::SaveLogFileFailed);
    }
    if (m.is<Message::GetNetworkInfo>()) {
      c_.connect.send(ConnectThreadCommand::of(Cmd::GetNetworkInfo));
      return std::nullopt;
    }
    if (m.is<Message::GetVersion>()) {
      return Message::Version{std::string(kBuildVersion), std::string(kBuildShortCommit)};
    }
    const std::string text = fmt::format("Invalid IPC message {} received; ignoring", m.fmt());
    log::error(kMainLoopTarget, "{}", text);
    mirror_(text, 3);
    return std::nullopt;
  }

  std::optional<Message> handle_event(const ConnectThreadEvent& e) {
    switch (e.type) {
      case Ev::ConfigSet: {
        auto saved = save_config(c_);
        if (!saved) {
          const std::string text = "Failed to save config: " + saved.error().message;
          log::error(kMainLoopTarget, "{}", text);
          mirror_(text, 3);
          return state_reply(ResponseCode::ConfigSetFailed);
        }
        if (e.changed) delete_key_files(*c_.settings.host);
        logger::set_level(c_.config.logging_level);
        return state_reply(ResponseCode::ConfigSetSuccess);
      }
      case Ev::SessionMessage: return session_message(e);
      case Ev::OpenUrl:
        pending_login_link_ = e.text;
        return Message::Auth{e.text};
      case Ev::AuthSucceeded:
        pending_login_link_.reset();
        return Message::AuthSucceeded{};
      case Ev::AuthFailed:
        pending_login_link_.reset();
        return Message::AuthFailed{};
      case Ev::NetworkInfo: return Message::NetworkInfo{e.text};
      case Ev::InvalidState:
        // A refused StartVpn or StopVpn says why; a GetNetworkInfo without a
        // VPN (which a front end may ask again and again) says nothing.
        if (!e.text.empty()) log::error(kMainLoopTarget, "{}", e.text);
        break;
      default: break;
    }
    if (auto code = response_code_of(e.type)) return state_reply(*code);
    return std::nullopt;
  }

  Message session_message(const ConnectThreadEvent& e) {
    switch (e.kind) {
      case SessionMessageKind::Stdout:
        log::info(kMainLoopTarget, "{}", e.text);
        return Message::WendralMessage{ipc::MessageType::Info, e.text};
      case SessionMessageKind::Stderr:
        log::error(kMainLoopTarget, "{}", e.text);
        mirror_("Connect Thread: " + e.text, 3);
        return Message::WendralMessage{ipc::MessageType::Error, e.text};
      case SessionMessageKind::Panic: break;
    }
    log::error(kMainLoopTarget, "{}", e.text);
    mirror_("Connect Thread: " + e.text, 3);
    if (is_key_not_activated(e.text) && start_attempts_ < kMaxAutoStarts && !autostart_pending_) {
      recover_key(c_);
      pacing_.started();
      ++start_attempts_;
    } else {
      log::error(kMainLoopTarget, "Breaking out of mainloop due to panic message.");
      stop_after_panic_ = true;
    }
    return Message::WendralMessage{ipc::MessageType::Panic, e.text};
  }

  MainLoopContext& c_;
  ipc::IpcChannel& channel_;
  const std::string socket_path_;
  Mirror mirror_;
  RestartPacing pacing_;
  StartNotices notices_;
  std::optional<std::string> pending_login_link_;
  uint64_t start_attempts_ = 0;
  bool given_up_told_ = false;
  bool autostart_pending_ = false;
  bool stop_after_panic_ = false;
};

}  // namespace

ExResult<void> ipc_main_loop(MainLoopContext& c) {
  const Mirror mirror(c.telemetry);
  log::debug(kMainLoopTarget, "Running in IPC mode");
  mirror("Starting IPC mainloop", 7);
  auto channel = ipc::IpcChannel::open(ipc::IpcSide::Wendral, c.settings.socket);
  if (!channel) {
    const std::string text =
        fmt::format("Failed to connect to IPC: {}", ipc::error_code_name(channel.error()));
    log::error(kMainLoopTarget, "{}", text);
    mirror(text, 3);
    c.connect.stop();
    return ex(ExceptionType::IpcError, text);
  }
  if (c.config.validate().empty()) {
    c.connect.send(ConnectThreadCommand::set_config(c.config));
  } else {
    log::info(kMainLoopTarget, "Configuration is invalid, waiting for a front end's: {}",
              ipc::invalid_fields_line(c.config.invalid_fields()));
    print_text(c.settings.print_error, stderr,
               fmt::format("Waiting for a front end on {} to send a configuration; these "
                           "fields are missing or invalid:\n{}",
                           socket_path(c.settings.socket), invalid_field_lines(c.config)));
  }
  IpcLoop(c, **channel).run();
  c.connect.stop();
  (*channel)->close();
  return {};
}

ExResult<void> plain_main_loop(MainLoopContext& c) {
  const Mirror mirror(c.telemetry);
  log::debug(kMainLoopTarget, "Running in non-IPC mode");
  mirror("Starting mainloop", 7);
  if (const auto invalid = c.config.validate(); !invalid.empty()) {
    const std::string text = "Configuration is invalid: " + invalid.debug();
    log::error(kMainLoopTarget, "{}", text);
    mirror(text, 3);
    print_text(c.settings.print_error, stderr, invalid_config_text(c.config));
    c.connect.stop();
    return ex(ExceptionType::ConfigurationIncomplete, "Configuration is invalid");
  }
  c.connect.send(ConnectThreadCommand::set_config(c.config));

  RestartPacing pacing(*c.settings.clock, c.settings.first_restart_wait);
  StartNotices notices(c.settings.print_error);
  bool started_in_last_pass = false;
  bool key_recovery_done = false;
  common::Nanos wait = std::chrono::milliseconds(250);
  for (;;) {
    const common::MonoTime start = c.settings.clock->now();
    bool started_in_this_pass = false;
    if (auto e = c.connect.next_event(wait)) {
      pacing.note(e->type);
      bool leave = false;
      switch (e->type) {
        case Ev::ConfigInvalid:
          log::error(kMainLoopTarget, "Invalid config");
          mirror("Connect Thread: ConfigInvalid", 3);
          leave = true;
          break;
        case Ev::InvalidState:
          log::error(kMainLoopTarget, "Invalid state");
          mirror("Connect Thread: InvalidState", 3);
          leave = true;
          break;
        case Ev::Terminating:
          log::error(kMainLoopTarget, "Wendral is terminaing");
          leave = true;
          break;
        case Ev::SessionMessage:
          if (e->kind == SessionMessageKind::Stdout) {
            log::info(kMainLoopTarget, "{}", e->text);
            break;
          }
          log::error(kMainLoopTarget, "{}", e->text);
          mirror("Connect Thread: " + e->text, 3);
          if (e->kind == SessionMessageKind::Panic) {
            if (is_key_not_activated(e->text) && !started_in_last_pass && !key_recovery_done) {
              recover_key(c);
              pacing.started();
              started_in_last_pass = true;
              started_in_this_pass = true;
              key_recovery_done = true;
            } else {
              log::error(kMainLoopTarget, "Breaking out of mainloop due to panic message");
              leave = true;
            }
          }
          break;
        case Ev::OpenUrl: print_text(c.settings.print, stdout, login_text(e->text)); break;
        default: notices.note(*e); break;
      }
      if (leave) break;
    }
    if (c.terminate_requested.load()) {
      log::info(kMainLoopTarget, "Terminating due to signal");
      break;
    }
    const ConnectThreadState s = c.connect.state();
    if (s == ConnectThreadState::Configured && !started_in_last_pass && pacing.may_start()) {
      log::debug(kMainLoopTarget, "Attempting to start the VPN");
      c.connect.send(ConnectThreadCommand::of(Cmd::StartVpn));
      pacing.started();
      started_in_this_pass = true;
    } else if (s == ConnectThreadState::Terminating) {
      log::info(kMainLoopTarget, "Terminating as the connect thread has terminated");
      break;
    }
    pause(c.settings, std::chrono::milliseconds(40));
    started_in_last_pass = started_in_this_pass;
    const auto e = std::chrono::duration_cast<common::Millis>(c.settings.clock->now() - start);
    const int64_t ms = e.count() < 0 ? 0 : e.count();
    wait = ms < 250 ? common::Millis(250 - ms) : common::Millis(10);
  }
  c.connect.stop();
  return {};
}

std::string invalid_config_text(const ipc::Config& config) {
  return "Configuration is invalid:\n" + invalid_field_lines(config);
}

std::string invalid_field_lines(const ipc::Config& config) {
  // Where each field comes from besides "config.json".
  static constexpr std::pair<uint32_t, std::string_view> kSources[] = {
      {ipc::InvalidFields::SERVER, "--server, WENDRAL_SERVER"},
      {ipc::InvalidFields::USERNAME, "--username, WENDRAL_USERNAME"},
      {ipc::InvalidFields::AUTH_TOKEN, "--auth-token, WENDRAL_AUTH_TOKEN"},
      {ipc::InvalidFields::HOSTNAME, "--hostname, WENDRAL_OVERRIDE_HOSTNAME"},
      {ipc::InvalidFields::LOCAL_LISTEN_PORT, "--local-listen-port, WENDRAL_LISTEN_PORT"},
      {ipc::InvalidFields::MTU, "--mtu, WENDRAL_MTU"},
      {ipc::InvalidFields::INTERFACE_NAME, "--interface-prefix, WENDRAL_INTERFACE_PREFIX"},
  };
  std::string out;
  for (const auto& field : config.invalid_fields()) {
    std::string_view source;
    for (const auto& [flag, names] : kSources) {
      if (flag == field.flag) source = names;
    }
    out += fmt::format("  {} ({}): {}\n", field.name, source, field.why);
  }
  return out;
}

std::string login_text(std::string_view link) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    const size_t blank = link.find(' ', from);
    pieces.push_back(link.substr(from, blank == std::string_view::npos ? blank : blank - from));
    if (blank == std::string_view::npos) break;
    from = blank + 1;
  }
  const std::string url = without_controls(pieces.front());

  constexpr std::string_view kPrefixes[] = {"proxy_host=", "proxy_username=", "proxy_password="};
  bool given[3] = {false, false, false};
  std::optional<std::string_view> proxy_host;
  for (size_t i = 1; i < pieces.size(); ++i) {
    int which = -1;
    for (int p = 0; p < 3; ++p) {
      if (pieces[i].starts_with(kPrefixes[p])) which = p;
    }
    if (which < 0) continue;
    if (given[which]) break;
    const std::string_view value = pieces[i].substr(kPrefixes[which].size());
    if (!value.empty()) given[which] = true;
    if (which == 0) proxy_host = value;
  }

  std::string out =
      "To log in, please open the following link in a private browser window - I'll wait...\n" +
      url + "\n";
  // The hint is a command line the user may paste: only plain words go in.
  if (proxy_host && plain_host_port(*proxy_host) && shell_safe(url)) {
    out += "For enhanced privacy, try running\ngoogle-chrome --incognito --new-window "
           "--proxy-server=" +
           std::string(*proxy_host) + " " + url + "\n";
  }
  out += "\n";
  return out;
}

}  // namespace wendral::mainloop
