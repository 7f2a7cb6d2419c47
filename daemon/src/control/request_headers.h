#pragma once
// The headers every control-service request carries: the login's User-Agent
// and cookies, the device's identification, and a post-quantum signature over
// host name, user name and a millisecond timestamp, so that the control service
// can tie each request to a registered device. Also the header value rule every
// added header passes, the cookie look-up, and the Basic-authorisation header of
// telemetry uploads.
//
// Run on the caller's thread, which holds the session; no state between calls.
// Log target "quillfern_libwendral::network". Values of the auth token, CSRF
// token, Cookie and Authorization headers are never logged.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/control/client_session.h"
#include "daemon/src/control/header_map.h"
#include "daemon/src/exception.h"

namespace wendral::network {

inline constexpr std::string_view kApiVersion = "2.0";

// The value rule: tab, 32..126 and 128..255 pass; 0..8, 10..31 and 127 do not.
[[nodiscard]] bool header_value_allowed(std::string_view value);

// Adds one header under the value rule: an empty value adds nothing; the bytes
// 0..8, 10..31 and 127 are refused (tab, 32..126 and 128..255 pass, unchanged).
// A refused value leaves the map alone, logs Error "Refusing to add invalid
// header ..." and fails with InvalidValue "Invalid header value for {name}"
// (name in quoted debug form, as given).
[[nodiscard]] ExResult<void> add_header(HeaderMap& headers, std::string_view name,
                                        std::string_view value);
// The same for the HTTP's standard names (User-Agent, Cookie, If-None-Match):
// their messages write the name in lower case.
[[nodiscard]] ExResult<void> add_standard_header(HeaderMap& headers, std::string_view name,
                                                 std::string_view value);

// The value of the first entry whose name equals `name` byte for byte; empty
// when there is none.
[[nodiscard]] std::string find_header_value(const HeaderList& headers, std::string_view name);

// The value of the cookie `name` in the "Cookie" entry: the text between the
// first "=" and the next "=" (or the end) of the first item whose name, after
// trimming the item, equals `name` byte for byte; empty for a item without
// "="; absent when no item matches.
[[nodiscard]] std::optional<std::string> get_cookie_value(const HeaderList& headers,
                                                          std::string_view name);

// Adds, in this order: User-Agent and Cookie from session_headers, then
// X-ZOLT-CLIENT-HOST-NAME, X-ZOLT-USERNAME, X-ZOLT-API-VERSION, X-ZOLT-AUTH-TOKEN,
// X-ZOLT-TIMESTAMP (whole milliseconds since the epoch from the session's
// clock), X-ZOLT-SIG-ALGO and X-ZOLT-SIG (standard base64 of the signature over
// "{host}\n{user}\n{timestamp}\n"). The first failing header ends the call with
// its failure, the earlier ones staying in the map. A clock before the epoch
// leaves out timestamp and signature (Error "Time went backwards") and
// succeeds; no signing certificate fails with CertificateError "Cannot sign,
// signing cert not set"; a failed signature leaves out the two signature
// headers and succeeds.
[[nodiscard]] ExResult<void> add_signed_headers(const ClientSession& session, HeaderMap& headers);

// A map holding "Authorization: Basic {credential}", or nothing when the value
// is refused (logged as by add_header).
[[nodiscard]] HeaderMap telemetry_auth_headers(std::string_view credential);

}  // namespace wendral::network
