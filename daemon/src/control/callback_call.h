#pragma once
// The browser's call to the login callback listener: which heads complete a
// login, the header list a call leaves, and the log forms of a call (its
// query and credentials redacted). Pure: the listener in auth_o365.cpp does
// the socket work.

#include <cstddef>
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
// A connection whose text begins with this ends the login.
inline constexpr std::string_view kStopLine = "/stop";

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

// The text for the log: the request line's query and the values of Cookie
// and Authorization lines replaced by "<redacted>".
[[nodiscard]] std::string redacted_request(std::string_view request_text);

}  // namespace wendral::auth_o365
