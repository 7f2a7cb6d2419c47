// The browser login. Its listener is reachable by every local program, so a
// connection is trusted only when it looks like the browser coming back from
// the login page (callback_call.h); anything else is answered "400 Bad
// Request" and the listener waits on. A connection may hold the loop for at
// most read_limit and head_limit bytes. A connection whose text begins
// "/stop" aborts the login, as the front end's cancel does.
#include "daemon/src/control/auth_o365.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/log.h"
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
  Socket& operator=(Socket&&) = delete;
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
  std::string text;  // the request text (complete heads), else what arrived
};

// Reads a request head within the limits.
Received read_head(int fd, const LoginSettings& settings) {
  const common::MonoTime deadline = settings.clock->now() + settings.read_limit;
  std::string raw;
  char block[kReadBlock];
  for (;;) {
    if (raw.size() >= kStopLine.size() && raw.starts_with(kStopLine)) return {CallEnd::kStop, raw};
    if (const auto length = head_length(raw)) {
      if (*length > settings.head_limit) return {CallEnd::kTooLarge, raw};
      return {CallEnd::kHead, request_text(std::string_view(raw).substr(0, *length))};
    }
    if (raw.size() > settings.head_limit) return {CallEnd::kTooLarge, raw};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - settings.clock->now());
    if (left.count() <= 0) return {CallEnd::kSilent, raw};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline decides
    if (ready < 0) return {CallEnd::kCut, raw};
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A stop line may come without a line feed, just before the close.
      if (raw.starts_with(kStopLine)) return {CallEnd::kStop, raw};
      return {CallEnd::kCut, raw};
    }
    raw.append(block, size_t(n));
  }
}

// One connection: the login's outcome, or none when the call was refused.
std::optional<ExResult<AuthResult>> serve(Socket connection, const LoginSettings& settings) {
  const Received received = read_head(connection.fd(), settings);
  log::debug(kAuthO365Target, "Full_request={}",
             common::debug_quoted(redacted_request(received.text)));
  if (received.end == CallEnd::kStop) return ExResult<AuthResult>(common::fail(aborted()));
  if (received.end == CallEnd::kHead) {
    if (auto call = parse_call(received.text)) {
      if (::shutdown(connection.fd(), SHUT_RD) != 0) {
        log::debug(kAuthO365Target, "shutdown call failed: {}", os_error_text(errno));
      }
      send_all(connection.fd(), kReplyPage);
      return ExResult<AuthResult>(std::move(*call));
    }
  }
  const char* why = received.end == CallEnd::kHead       ? "not a login callback"
                    : received.end == CallEnd::kTooLarge ? "request head too large"
                    : received.end == CallEnd::kSilent   ? "read time limit reached"
                                                         : "request head cut short";
  log::warn(kAuthO365Target, "Refused a call to the login listener: {}", why);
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

// The listening mode: accepts until a call completes the login or it stops.
ExResult<AuthResult> listen_for_call(const Socket& listener, SessionTables& tables,
                                     SessionHandle h, const LoginSettings& settings) {
  for (;;) {
    pollfd p{listener.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, int(settings.accept_poll.count()));
    if (ready < 0 && errno != EINTR) {
      log::error(kAuthO365Target, "Error accepting listener connection: {}", os_error_text(errno));
      return common::fail(aborted());
    }
    if (ready > 0) {
      Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.valid()) {
        log::debug(kAuthO365Target, "Listener connection accepted");
        if (auto outcome = serve(std::move(connection), settings)) return std::move(*outcome);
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
// to stop.
void stop_callback(SessionTables& tables, SessionHandle h) {
  const auto address_text = tables.take_callback_address(h);
  if (!address_text) return;
  const auto address = common::SocketAddress::parse(*address_text);
  if (!address) return;
  sockaddr_storage storage{};
  const socklen_t length = glenwick::device_unix::to_system(*address, storage);
  Socket s(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.valid() && ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    send_all(s.fd(), kStopLine);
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

  // The front end opens the link; the login does not wait for it to be taken.
  (void)tables.queue_handle_message_in_background(h, "/open " + *link);
  ExResult<AuthResult> outcome =
      session_listener ? wait_for_tokens(tables, h, settings)
                       : listen_for_call(listener, tables, h, settings);
  if (outcome && !session_listener) tables.clear_session_message(h);
  stop_callback(tables, h);
  return outcome;
}

}  // namespace wendral::auth_o365
