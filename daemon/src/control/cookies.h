#pragma once
// The cookies the control service sets, kept in the "Cookie" entry of the
// session's stored headers (the daemon handles cookies itself, not the HTTP
// client). Attributes (Path, HttpOnly, ...) are not kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/control/client_session.h"

namespace wendral::network {

// The cookie ("name=value") that one Set-Cookie value sets: the value written
// in quoted form (tab and 32..126 as they are, '"' escaped, other bytes as \x
// escapes), unquoted again by shell-like rules, then cut before its first ";".
// In effect printable ASCII without a backslash comes out unchanged, and a
// value with any other byte, or whose unquoting fails, gives the empty text. A
// cookie that would hold a control character after unquoting is empty too: it
// could never be sent back.
[[nodiscard]] std::string cookie_from_set_cookie(std::string_view set_cookie);

// The cookie's name: the text before its first "=" (the whole text without one).
[[nodiscard]] std::string_view cookie_name(std::string_view cookie);

// The jar's bounds (RFC 6265 section 6.1's minimum for one domain): at most
// this many cookies, each at most this long ("name=value").
inline constexpr size_t kMaxCookies = 50;
inline constexpr size_t kMaxCookieBytes = 4096;

// Merges `cookies` into the first "Cookie" entry by name: a cookie of the same
// name is replaced, other cookies are kept, empty ones are skipped; the entry
// is added when missing. The result is joined by ";" without blanks. Nothing
// changes when no cookie is left to store. A cookie longer than
// kMaxCookieBytes, or of a new name when kMaxCookies are kept, is dropped
// with a warning: the cookies the session already holds stay.
void merge_cookies(HeaderList& session_headers, const std::vector<std::string>& cookies);

}  // namespace wendral::network
