#pragma once
// The browser login. The daemon listens on the loopback interface, sends the
// front end ("/open ...") a link to the listener's start address, which sends
// the browser on to the control service's login page (naming the listener's
// port) with a cookie holding the login's random value, and waits until the
// browser, redirected back by the login page, calls the listener with the
// session's tokens in its query and that cookie: the tokens become the
// session's cookies, the browser's headers (User-Agent among them) the
// headers of later requests.
//
// With `session_listener` set, another component receives the tokens (the
// registry's csrf and sessid tables) and the login only waits for them.
//
// Runs on the session-start thread; starts "auth_message_queue" (detached,
// through the tables) and, when waiting, "auth_response_poller" (joined).
// Log target "quillfern_libwendral::auth_o365"; tokens, cookies and the link
// never reach the log.

#include <chrono>
#include <cstddef>

#include "common/clock.h"
#include "daemon/src/control/auth_result.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/control/session_tables.h"
#include "daemon/src/exception.h"

namespace wendral::auth_o365 {

// The login's pauses and limits; the defaults are the production values.
struct LoginSettings {
  std::chrono::milliseconds accept_poll{500};    // then the session's status is read
  std::chrono::milliseconds response_poll{100};  // waiting mode
  std::chrono::milliseconds read_limit{10'000};  // per connection, for the whole head
  size_t head_limit = 16 * 1024;
  // Times the per-connection read limit.
  const common::Clock* clock = &common::SystemClock::instance();
};

// Blocks until the login ends:
//  - a call that completes the login and carries the login's cookie: its
//    header list and request line (the call gets the reply page); the start
//    call gets its redirect, every other call "400 Bad Request", and the
//    listener waits on;
//  - the stop line with the login's value, the session's status turning Destroy
//    (or the session leaving the tables), an accept error:
//    ClientRequestedToStop "Authentication aborted";
//  - waiting mode: both tokens stored gives an empty header list; the status
//    leaving Auth first gives UnexpectedAuthenticationFailure "Authentication
//    process ended unexpectedly (perhaps interrupted by user?)".
// Set-up failures: kind 0 "Cannot start authentication listener: {error}",
// "Session handle is invalid(2), cannot start callback listener"; UrlParseError
// "Invalid server base URL" or "Invalid login URL". From the announcement on,
// the session's callback entry is emptied whatever the outcome.
[[nodiscard]] ExResult<network::AuthResult> authenticate(const network::ClientSession& session,
                                                         bool session_listener,
                                                         network::SessionTables& tables,
                                                         const LoginSettings& settings = {});

// "client/login_o365/?next=/client/home/&cbp={port}&username={user,
// percent-encoded}" resolved against the server URL.
[[nodiscard]] ExResult<std::string> login_link(std::string_view vpn_server, uint16_t port,
                                               std::string_view username);

// Whether the csrf (sessid) table holds a value for the handle.
[[nodiscard]] bool csrf_token_is_set(network::SessionTables& tables, network::SessionHandle h);
[[nodiscard]] bool session_id_is_set(network::SessionTables& tables, network::SessionHandle h);

// The waiting mode's poller: returns once both tokens are stored or the status
// is no longer Auth, checking every `period`.
void response_poller(network::SessionTables& tables, network::SessionHandle h,
                     std::chrono::milliseconds period);

}  // namespace wendral::auth_o365
