/*
 * Turns text settings into the fields of a session record and keeps its cookies, its tunnel socket
 * and its pauses. set_config picks the field by key; a required key that is accepted leaves
 * required_settings, and start refuses to run while a name remains there. Cookie settings pass on
 * to set_cookie, which rewrites the Cookie entry in session_headers, and a tunnel address to bind
 * passes on to bind_tunnel_socket. Pauses and queued messages go through the registry, and both
 * have a fallback for a record that no registry holds yet.
 */
#include "daemon/src/session/session.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/socket_address.h"
#include "common/unicode.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/vpn/stun_discovery.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

namespace wendral::session {
namespace log = common::log;

namespace {

constexpr std::string_view kCookieHeader = "Cookie";

void remove_all(std::vector<std::string>& names, std::string_view name) {
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

}  // namespace

// Everything else is false without an error, so "on", an empty text or " true" with a blank in
// front switches a setting off.
bool parse_truthy(std::string_view text) {
  const std::string lower = strings::to_lower(text);
  return lower == "true" || lower == "yes" || lower == "1";
}

Session::Session(std::string session_name, const common::Clock& clock,
                 common::RandomSource& random, const key::Host& host)
    : ClientSession(std::move(session_name), clock, random), host_(&host) {
  // The first STUN query falls due one full interval after the record was made, not at once.
  vpn_fields.stun.due = clock.wall_now() + vpn::kStunQueryInterval;
}

Session::~Session() = default;

ExResult<void> Session::set_config(std::string_view key, std::string value) {
  bool required_now_set = true;
  if (key == "mtu") {
    // A text that is no number, such as "abc", gives kDefaultMtu, and the key still counts as set.
    mtu = strings::parse_u16(value).value_or(kDefaultMtu);
  } else if (key == "key_dir") {
    key_dir = key::expand_home(value, *host_);
  } else if (key == "init_mtu") {
    // An unreadable number ends as nullopt too, so it means the same as "auto".
    init_mtu = value == "auto" ? std::nullopt : strings::parse_u16(value);
    required_now_set = false;
  } else if (key == "temp_dir") {
    temp_dir = std::move(value);
  } else if (key == "username") {
    username = std::move(value);
  } else if (key == "vpn_server") {
    while (!value.empty() && value.back() == '/') value.pop_back();
    // Trailing slashes are gone by now, since request paths such as kLoginMethodPath bring their
    // own: "server//" is stored as "server".
    vpn_server = std::move(value);
  } else if (key == "interface_name") {
    interface_name = std::move(value);
  } else if (key == "zolt_auth_token") {
    zolt_auth_token = std::move(value);
  } else if (key == "socket_api_path") {
    socket_api_path = std::move(value);
  } else if (key == "client_host_name") {
    if (value.empty()) return ex(ExceptionType::InvalidValue, "Please configure a host name.");
    client_host_name = std::move(value);
  } else if (key == "server_csrftoken") {
    log::debug(kSessionTarget, "Update csrf cookie through set_config");
    (void)set_cookie("csrftoken", value);
  } else if (key == "server_sessionid") {
    log::debug(kSessionTarget, "Update sid cookie through set_config");
    (void)set_cookie("sessionid", value);
  } else if (key == "session_listener") {
    session_listener = parse_truthy(value);
  } else if (key == "local_listen_port") {
    const auto port = strings::parse_u16(value);
    if (!port) {
      return ex(ExceptionType::InvalidValue,
                fmt::format("'{}' is not a valid port number", value));
    }
    local_listen_port = *port;
  } else if (key == "use_dns_over_https") {
    name_resolution.use_dns_over_https = parse_truthy(value);
  } else if (key == "tunnel_interface_path") {
    tunnel_socket.reset();
    if (common::SocketAddress::parse(value)) {
      auto bound = bind_tunnel_socket(value);
      if (!bound) return bound;
    } else {
      tunnel_interface_path = std::move(value);
      required_now_set = false;
    }
  } else if (key == "apply_dns_search_suffix") {
    apply_dns_search_suffix = parse_truthy(value);
  } else if (key == "tunnel_interface_path_external") {
    tunnel_socket.reset();
    if (const auto address = common::SocketAddress::parse(value)) {
      // Unlike "tunnel_interface_path", this key only records the parsed address and binds
      // nothing, so tunnel_socket stays empty.
      tunnel_interface_path = address->to_string();
      log::debug(kSessionTarget, "Have set external UDP interface path for {}, session {} to {}",
                 interface_name, handle, *address);
    } else {
      tunnel_interface_path = std::move(value);
      required_now_set = false;
    }
  } else {
    return ex(ExceptionType::InvalidKey, fmt::format("Key '{}' is invalid", key));
  }
  // Reached only when nothing above returned an error, so a refused key stays on the list. A key
  // that was never on it, such as "mtu", matches nothing here.
  if (required_now_set) remove_all(required_settings, key);
  return {};
}

ExResult<void> Session::bind_tunnel_socket(std::string_view value) {
  // The caller has already parsed `value` with success; the dereference relies on it.
  const auto address = *common::SocketAddress::parse(value);
  auto socket = glenwick::device_unix::DirectUdpSocket::open(address);
  if (!socket) {
    return ex(ExceptionType::InvalidValue,
              fmt::format("Cannot bind socket to address {}", address));
  }
  // The address is read back from the socket because a requested port 0 makes the system pick one,
  // and the path must name the real port. Both fields are set only after the last step that can
  // fail.
  const auto local = (*socket)->local_address();
  if (!local) return ex(ExceptionType::InvalidValue, "Cannot get socket local address");
  tunnel_interface_path = local->to_string();
  tunnel_socket = std::move(*socket);
  log::debug(kSessionTarget, "Have set interface path/injection socket for {}, session {} to {}",
             interface_name, handle, *local);
  return {};
}

// Rebuilds the header value part by part. With "a=1; sessionid=x; b=2", setting sessionid to "y"
// gives "a=1; sessionid=y; b=2", and setting it to "" gives "a=1; b=2". A name that occurs twice
// is replaced or removed at each place.
std::string Session::set_cookie(std::string_view name, std::string_view value) {
  const std::string current = network::find_header_value(session_headers, kCookieHeader);
  std::string result;
  const auto add = [&result](std::string_view text) {
    if (!result.empty()) result += "; ";
    result += text;
  };
  bool found = false;
  std::string_view rest = current;
  // Runs once even for an empty header value: the single empty part adds nothing to an empty
  // result, so the first cookie gets no leading "; ".
  for (bool more = true; more;) {
    const size_t semi = rest.find(';');
    more = semi != std::string_view::npos;
    const std::string_view part = common::trim_white_space(rest.substr(0, semi));
    rest = more ? rest.substr(semi + 1) : std::string_view();
    if (part.substr(0, part.find('=')) != name) {
      add(part);
    } else {
      found = true;
      if (!value.empty()) add(fmt::format("{}={}", name, value));
    }
  }
  if (!found) add(fmt::format("{}={}", name, value));
  const auto entry = std::find_if(session_headers.begin(), session_headers.end(),
                                  [](const auto& h) { return h.first == kCookieHeader; });
  if (entry != session_headers.end()) {
    entry->second = result;
  } else {
    session_headers.emplace_back(std::string(kCookieHeader), result);
  }
  return result;
}

ExResult<void> Session::sleep_unless_destroyed() {
  // The status is read once, before the pause; the pause itself runs its full
  // length (a signal does not cut it short), so one pass is always enough.
  if (registry_ == nullptr) {
    std::this_thread::sleep_for(Registry::Settings().session_pause);
    return {};
  }
  if (registry_->get_session_status(handle) == SessionStatus::Destroy) {
    return ex(ExceptionType::ClientRequestedToStop, "The session was destroyed");
  }
  registry_->settings().sleep(registry_->settings().session_pause);
  return {};
}

void Session::queue_message(std::string text) {
  log::debug(kSessionTarget, "Queueing message {}", shown_message(text));
  // An unregistered session has no queue; its message ends with the log line above.
  if (registry_ == nullptr) return;
  registry_->queue_handle_message(handle, std::move(text));
}

}  // namespace wendral::session
