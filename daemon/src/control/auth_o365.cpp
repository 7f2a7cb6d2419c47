// The browser login. Its listener is reachable by every local program, so a
// call counts only when it carries this login's random value, which only the
// link handed to the front end holds (callback_call.h): the browser gets it
// as a cookie from the start call and brings it back with the callback from
// the login page, and the daemon's own stop line carries it too. Anything
// else is answered "400 Bad Request" and the listener waits on. Several
// connections are read at once, each for at most read_limit and head_limit
// bytes, so a slow one does not hold up the next. Any local user can make
// refused calls at will: their Warn lines are throttled, with a count of
// those held back.
#include "daemon/src/control/auth_o365.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "common/socket_address.h"
#include "common/thread.h"
#include "daemon/src/control/callback_call.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/dns/doh.h"
#include "daemon/src/host/os_error.h"
#include "daemon/src/log/log_targets.h"
#include "pq_glenwick/src/device_unix/system_address.h"

namespace wendral::auth_o365 {
namespace {

namespace log = common::log;
using network::AuthResult;
using network::SessionHandle;
using network::SessionStatus;
using network::SessionTables;

constexpr auto kKindZero = ExceptionType(0);
constexpr size_t kReadBlock = 8192;

// A socket descriptor, closed when dropped.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

Exception aborted() {
  return Exception(ExceptionType::ClientRequestedToStop, "Authentication aborted");
}

// Binds 127.0.0.1:0, else [::1]:0, and listens; the last error's text when
// neither works.
std::variant<Socket, std::string> bind_listener() {
  std::string error;
  for (const common::SocketAddress& address :
       {common::SocketAddress(common::IpAddress::v4({127, 0, 0, 1}), 0),
        common::SocketAddress(*common::IpAddress::parse("::1"), 0)}) {
    sockaddr_storage storage{};
    const socklen_t length = glenwick::device_unix::to_system(address, storage);
    Socket s(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.valid() && ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&storage), length) == 0 &&
        ::listen(s.fd(), 16) == 0) {
      return s;
    }
    error = os_error_text(errno);
  }
  return error;
}

std::optional<common::SocketAddress> local_address(const Socket& s) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return glenwick::device_unix::from_system(storage);
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the caller ignores send errors
    bytes.remove_prefix(size_t(n));
  }
}

// Ends the sending side and reads what the caller still sends, briefly, so
// that closing with unread input does not reset the connection before the
// caller has read the reply.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char block[kReadBlock];
  for (int i = 0; i < 64; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) return;
    if (::recv(fd, block, sizeof block, 0) <= 0) return;
  }
}

// What one connection brought.
enum class CallEnd : uint8_t { kHead, kStop, kCut, kTooLarge, kSilent };

struct Received {
  CallEnd end;
  std::string text;  // the request text (complete heads), the stop line, else what arrived
};

// A connection being read: what arrived so far and until when it may take.
struct Caller {
  Socket socket;
  std::string raw;
  common::MonoTime deadline;
  bool closed = false;  // the caller ended its side, or reading failed
};

// At most this many connections are read at once. A new one pushes out the
// one that has waited longest, so slow or silent local clients cannot keep
// the browser's call waiting for their read limit.
constexpr size_t kMaxCallers = 8;

// At most this many "Refused a call..." lines per window; the rest counted.
constexpr uint32_t kRefusalLines = 5;
constexpr common::Nanos kRefusalWindow = std::chrono::minutes(1);

void log_refusal(common::log::Throttle& refusals, std::string_view why) {
  common::log::throttled(refusals, common::log::Level::Warn, kAuthO365Target,
                         "Refused a call to the login listener: {}", why);
}

// What the login expects of its calls.
struct LoginCall {
  std::string value;         // this login's own (new_login_value)
  std::string cookie_name;   // login_cookie_name(port)
  std::string service_link;  // the control service's login page
};

// The connection's outcome once it is complete; none while it is still coming.
std::optional<Received> judge(const Caller& c, bool expired, const LoginSettings& settings) {
  const std::string& raw = c.raw;
  if (raw.size() > kStopLine.size() && raw.starts_with(kStopLine)) {
    // A stop line may come without a line feed, just before the close.
    const size_t lf = raw.find('\n');
    if (lf != std::string::npos) return Received{CallEnd::kStop, raw.substr(0, lf)};
    if (c.closed || expired || raw.size() >= kStopLine.size() + 1 + kLoginValueLength) {
      return Received{CallEnd::kStop, raw};
    }
    return std::nullopt;
  }
  if (const auto length = head_length(raw)) {
    if (*length > settings.head_limit) return Received{CallEnd::kTooLarge, raw};
    return Received{CallEnd::kHead, request_text(std::string_view(raw).substr(0, *length))};
  }
  if (raw.size() > settings.head_limit) return Received{CallEnd::kTooLarge, raw};
  if (c.closed) return Received{CallEnd::kCut, raw};
  if (expired) return Received{CallEnd::kSilent, raw};
  return std::nullopt;
}

// One complete connection: the login's outcome, or none when the listener
// waits on (a refused call, or the start call sent on to the login page).
// Nothing of a call is used before its login value has been checked.
std::optional<ExResult<AuthResult>> serve(const Socket& connection, const Received& received,
                                          const LoginCall& login,
                                          common::log::Throttle& refusals) {
  log::debug(kAuthO365Target, "Full_request={}",
             common::debug_quoted(redacted_request(received.text)));
  const char* why = received.end == CallEnd::kTooLarge ? "request head too large"
                    : received.end == CallEnd::kSilent ? "read time limit reached"
                    : received.end == CallEnd::kCut    ? "request head cut short"
                                                       : "not a login callback";
  if (received.end == CallEnd::kStop) {
    if (is_stop_line(received.text, login.value)) {
      return ExResult<AuthResult>(common::fail(aborted()));
    }
    why = "stop line without this login's value";
  } else if (received.end == CallEnd::kHead) {
    if (is_start_call(received.text, login.value)) {
      log::debug(kAuthO365Target, "Sending the browser on to the login page");
      send_all(connection.fd(), start_reply(login.service_link, login.cookie_name, login.value));
      linger_close(connection.fd());
      return std::nullopt;
    }
    if (!carries_login_cookie(received.text, login.cookie_name, login.value)) {
      why = "no cookie with this login's value";
    } else if (auto call = parse_call(received.text)) {
      if (::shutdown(connection.fd(), SHUT_RD) != 0) {
        log::debug(kAuthO365Target, "shutdown call failed: {}", os_error_text(errno));
      }
      send_all(connection.fd(), kReplyPage);
      return ExResult<AuthResult>(std::move(*call));
    }
  }
  log_refusal(refusals, why);
  send_all(connection.fd(), kBadRequest);
  linger_close(connection.fd());
  return std::nullopt;
}

// Whether the session has gone: its status reads Destroy, or its entry left
// the tables (a destroyed session's status is emptied).
bool session_stopped(SessionTables& tables, SessionHandle h) {
  if (h == 0) return false;
  const auto status = tables.get_session_status(h);
  return !status || *status == SessionStatus::Destroy;
}

// Reads once from a connection that poll found ready.
void read_some(Caller& c) {
  char block[kReadBlock];
  const ssize_t n = ::recv(c.socket.fd(), block, sizeof block, MSG_DONTWAIT);
  if (n > 0) {
    c.raw.append(block, size_t(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    c.closed = true;
  }
}

// The listening mode: accepts and reads several connections at once until a
// call completes the login or it stops.
ExResult<AuthResult> listen_for_call(const Socket& listener, SessionTables& tables,
                                     SessionHandle h, const LoginSettings& settings,
                                     const LoginCall& login) {
  std::vector<Caller> callers;
  std::vector<pollfd> fds;
  common::log::Throttle refusals(*settings.clock, kRefusalLines, kRefusalWindow);
  for (;;) {
    fds.assign(1, pollfd{listener.fd(), POLLIN, 0});
    auto wait = settings.accept_poll;
    const common::MonoTime now = settings.clock->now();
    for (const Caller& c : callers) {
      fds.push_back(pollfd{c.socket.fd(), POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    const int ready = ::poll(fds.data(), fds.size(), int(wait.count()));
    if (ready < 0 && errno != EINTR) {
      log::error(kAuthO365Target, "Error accepting listener connection: {}", os_error_text(errno));
      return common::fail(aborted());
    }
    const common::MonoTime after = settings.clock->now();
    std::vector<Caller> waiting;
    for (size_t i = 0; i < callers.size(); ++i) {
      Caller& c = callers[i];
      if (ready > 0 && fds[i + 1].revents != 0) read_some(c);
      const auto received = judge(c, after >= c.deadline, settings);
      if (!received) {
        waiting.push_back(std::move(c));
        continue;
      }
      if (auto outcome = serve(c.socket, *received, login, refusals)) {
        return std::move(*outcome);
      }
    }
    callers = std::move(waiting);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) {
        log::debug(kAuthO365Target, "Listener connection accepted");
        if (callers.size() == kMaxCallers) {
          log_refusal(refusals, "too many connections at once");
          callers.erase(callers.begin());
        }
        callers.push_back(Caller{std::move(connection), {}, after + settings.read_limit});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        log::error(kAuthO365Target, "Error accepting listener connection: {}",
                   os_error_text(errno));
        return common::fail(aborted());
      }
    }
    if (session_stopped(tables, h)) {
      log::info(kAuthO365Target, "Listener stopping as session has been destroyed");
      return common::fail(aborted());
    }
  }
}

// The waiting mode: the tokens arrive through the registry.
ExResult<AuthResult> wait_for_tokens(SessionTables& tables, SessionHandle h,
                                     const LoginSettings& settings) {
  try {
    std::thread poller([&tables, h, period = settings.response_poll] {
      common::set_current_thread_name("auth_response_poller");
      response_poller(tables, h, period);
    });
    poller.join();
  } catch (const std::system_error& e) {
    return ex(ExceptionType::UnexpectedAuthenticationFailure,
              fmt::format("Cannot start response poller: {}", e.what()));
  }
  tables.clear_session_message(h);
  if (csrf_token_is_set(tables, h) && session_id_is_set(tables, h)) return AuthResult{};
  return ex(ExceptionType::UnexpectedAuthenticationFailure,
            "Authentication process ended unexpectedly (perhaps interrupted by user?)");
}

// Takes the session's callback entry out and tells whoever still listens there
// to stop (with the login's value: the listener takes a stop from no one else).
void stop_callback(SessionTables& tables, SessionHandle h, std::string_view value) {
  const auto address_text = tables.take_callback_address(h);
  if (!address_text) return;
  const auto address = common::SocketAddress::parse(*address_text);
  if (!address) return;
  sockaddr_storage storage{};
  const socklen_t length = glenwick::device_unix::to_system(*address, storage);
  Socket s(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.valid() && ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    send_all(s.fd(), fmt::format("{} {}\n", kStopLine, value));
  }
}

}  // namespace

ExResult<std::string> login_link(std::string_view vpn_server, uint16_t port,
                                 std::string_view username) {
  if (!network::origin_of(vpn_server)) {
    return ex(ExceptionType::UrlParseError, "Invalid server base URL");
  }
  // The user name is data: percent-encoded so that it cannot add query fields.
  auto link = network::build_url(
      vpn_server, fmt::format("client/login_o365/?next=/client/home/&cbp={}&username={}", port,
                              dns::percent_encode(username)));
  if (!link) return ex(ExceptionType::UrlParseError, "Invalid login URL");
  return link;
}

bool csrf_token_is_set(SessionTables& tables, SessionHandle h) {
  return tables.csrf_token(h).has_value();
}

bool session_id_is_set(SessionTables& tables, SessionHandle h) {
  return tables.session_id(h).has_value();
}

void response_poller(SessionTables& tables, SessionHandle h, std::chrono::milliseconds period) {
  for (;;) {
    std::this_thread::sleep_for(period);
    if (csrf_token_is_set(tables, h) && session_id_is_set(tables, h)) return;
    if (tables.get_session_status(h) != SessionStatus::Auth) return;
  }
}

ExResult<AuthResult> authenticate(const network::ClientSession& session, bool session_listener,
                                  SessionTables& tables, const LoginSettings& settings) {
  auto bound = bind_listener();
  if (auto* error = std::get_if<std::string>(&bound)) {
    return ex(kKindZero, "Cannot start authentication listener: " + *error);
  }
  const Socket listener = std::move(std::get<Socket>(bound));
  if (::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK) != 0) {
    log::error(kAuthO365Target, "Failed to set listener to non-blocking mode: {}",
               os_error_text(errno));
  }
  const SessionHandle h = session.handle;
  const auto address = local_address(listener);
  if (!address) {
    return ex(kKindZero, "Session handle is invalid(3), cannot start callback listener");
  }
  // The link first: a login that cannot announce itself leaves no callback entry.
  auto link = login_link(session.vpn_server, address->port(), session.username);
  if (!link) return common::fail(link.error());
  if (!tables.set_callback_address(h, address->to_string())) {
    return ex(kKindZero, "Session handle is invalid(2), cannot start callback listener");
  }
  const LoginCall login{new_login_value(), login_cookie_name(address->port()), std::move(*link)};

  // The front end opens the link; the login does not wait for it to be taken.
  // In the listening mode the link is the listener's start address, which
  // sends the browser on to the login page with the login's cookie.
  (void)tables.queue_handle_message_in_background(
      h, "/open " + (session_listener ? login.service_link
                                      : fmt::format("http://{}{}{}", address->to_string(),
                                                    kStartPath, login.value)));
  ExResult<AuthResult> outcome =
      session_listener ? wait_for_tokens(tables, h, settings)
                       : listen_for_call(listener, tables, h, settings, login);
  if (outcome && !session_listener) tables.clear_session_message(h);
  stop_callback(tables, h, login.value);
  return outcome;
}

}  // namespace wendral::auth_o365
