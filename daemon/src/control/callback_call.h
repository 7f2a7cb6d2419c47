#pragma once
// The browser's call to the login callback listener: which heads complete a
// login, the header list a call leaves, the login's own value that binds the
// call to the browser the link was given to, and the log forms of a call (its
// query, path and credentials redacted). Pure: the listener in auth_o365.cpp does
// the socket work.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/control/auth_result.h"

namespace wendral::auth_o365 {

// Sent to a call that completes the login: a status line, no header lines,
// then the page (219 bytes in all).
inline constexpr std::string_view kReplyPage =
    "HTTP/1.1 200 OK\r\n\r\n"
    "\n    <html>\n    <head>\n    <title>Authentication complete</title>\n    </head>\n"
    "    <body>\n    <h1>Authentication successful.</h1>\n"
    "    You can now close this browser window.\n    </body>\n    </html>\n    ";
// Sent to every other call; the listener waits on.
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// A connection whose first line is this, a blank and the login's value ends
// the login; the daemon sends it to its own listener.
inline constexpr std::string_view kStopLine = "/stop";

// The listener answers to anyone on the host, so each login has a random
// value that only the link handed to the front end carries. The control
// service's redirect names the listener's port and nothing else, so the value
// cannot travel in the callback's address: the link points at the listener
// ("/login/{value}"), which answers with a cookie holding the value and a
// redirect to the control service's login page; the browser brings the cookie
// back with the callback, and a callback without it is refused.
inline constexpr std::string_view kStartPath = "/login/";

// The login's value: 32 lower-case hex digits from the system's random source.
inline constexpr size_t kLoginValueLength = 32;
[[nodiscard]] std::string new_login_value();

// "wendral_login_{port}": cookies are shared by every port of a host.
[[nodiscard]] std::string login_cookie_name(uint16_t port);

// The reply to the start call: "302 Found" to `location`, setting the cookie
// (HttpOnly, SameSite=Lax: sent on the top-level navigation back here).
[[nodiscard]] std::string start_reply(std::string_view location, std::string_view cookie_name,
                                      std::string_view value);

// Whether the request line is "GET /login/{value} HTTP/1.{digit}".
[[nodiscard]] bool is_start_call(std::string_view request_text, std::string_view value);

// Whether a Cookie line of the head holds `name`={value}. The value is
// compared in constant time.
[[nodiscard]] bool carries_login_cookie(std::string_view request_text, std::string_view name,
                                        std::string_view value);

// Whether `line` (without its line end) is the stop line of the login with
// this value.
[[nodiscard]] bool is_stop_line(std::string_view line, std::string_view value);

// Where the request head ends in what was received: the length of the text up
// to and including its first empty line ("\n" or "\r\n" alone), or none.
[[nodiscard]] std::optional<size_t> head_length(std::string_view received);

// The head as the login reads it: each line with its carriage return removed
// and a line feed after it.
[[nodiscard]] std::string request_text(std::string_view head);

// A complete login callback: request line "GET /{path}?{query} HTTP/1.{digit}"
// whose query holds non-empty "csrftoken" and "sessionid" values (taken as
// received, without percent-decoding). The header list starts with ("Cookie",
// the query's "&"-separated pieces joined by "; "), then one entry per head
// line in order: name and value split at the first ":" and trimmed (the
// browser's own Cookie line dropped), a line without ":" as (line, ""), so
// the empty line ending the head gives ("", ""). The result's text is the
// request line. None for any other head.
[[nodiscard]] std::optional<network::AuthResult> parse_call(std::string_view request_text);

// The text for the log: the request line's query, the login's value (after
// "/login/" or "/stop ") and the values of Cookie and Authorization lines
// replaced by "<redacted>".
[[nodiscard]] std::string redacted_request(std::string_view request_text);

}  // namespace wendral::auth_o365
