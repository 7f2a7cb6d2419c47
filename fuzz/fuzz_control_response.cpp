// A control-service reply as the client maps it: the body made valid UTF-8 and
// read as JSON (or quoted in the error), the Set-Cookie values turned into the
// cookies the session sends back. Input: Set-Cookie values one per line up to
// the first empty line, then the body.
//
// What must hold: the body text is valid UTF-8 and equals a valid body; it
// parses exactly when it is JSON nested at most 127 deep (empty is {}; a NUL
// byte anywhere is refused); a cookie is empty or a valid
// header value without ";", and printable ASCII without a backslash is kept
// up to its first ";"; the stored Cookie header is a valid header value with
// one cookie per name, the newest that fits the jar's size bound.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/cookies.h"
#include "daemon/src/control/request_headers.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace network = wendral::network;

bool plain_ascii_without_backslash(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || (c != '\t' && (c < 32 || c > 126))) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// How deep the arrays and objects of a valid JSON text nest.
size_t nesting(std::string_view json) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

void check_body(const std::string& raw) {
  const std::string body = common::utf8_lossy(raw);
  if (!common::is_valid_utf8(body)) fuzz::fail("body text is not valid UTF-8");
  if (common::is_valid_utf8(raw) && body != raw) fuzz::fail("valid body text changed");
  const auto json = network::parse_reply_json(body);
  if (body.empty()) {
    if (!json || *json != nlohmann::json::object()) fuzz::fail("empty body is not {}");
    return;
  }
  // nlohmann's lexer takes a NUL byte for the end of the text ("2\0}}" is
  // accepted as 2), so the oracle refuses a NUL itself, as the client must.
  const bool readable = body.find('\0') == std::string::npos &&
                        nlohmann::json::accept(body) && nesting(body) <= 127;
  if (json.has_value() != readable) fuzz::fail("JSON verdict differs");
  if (!json && json.error().exception_type != wendral::ExceptionType::InvalidServerResponse) {
    fuzz::fail("unreadable body gives the wrong error");
  }
}

void check_cookies(const std::vector<std::string_view>& set_cookies) {
  static network::ClientSession session("fuzz");
  session.session_headers = {{"User-Agent", "fuzz"}, {"Cookie", "csrftoken=abc; sessionid=1"}};
  network::HeaderMap headers;
  std::vector<std::string> cookies;
  for (const auto value : set_cookies) {
    headers.append("Set-Cookie", std::string(value));
    std::string cookie = network::cookie_from_set_cookie(value);
    if (!cookie.empty() &&
        (!network::header_value_allowed(cookie) || cookie.find(';') != std::string::npos)) {
      fuzz::fail("cookie cannot be sent back");
    }
    if (plain_ascii_without_backslash(value) && cookie != value.substr(0, value.find(';'))) {
      fuzz::fail("plain cookie changed");
    }
    // Longer ones are not kept (fewer than kMaxCookies names fit in an input).
    if (cookie.size() > network::kMaxCookieBytes) cookie.clear();
    cookies.push_back(std::move(cookie));
  }
  network::read_response(session, headers);

  const auto& stored = session.session_headers[1];
  if (stored.first != "Cookie" || !network::header_value_allowed(stored.second)) {
    fuzz::fail("stored Cookie header is not a valid header value");
  }
  const auto items = split(stored.second, ';');
  std::set<std::string_view> names{"csrftoken", "sessionid"};
  for (const auto& cookie : cookies) {
    if (!cookie.empty()) names.insert(network::cookie_name(cookie));
  }
  if (items.size() != names.size()) fuzz::fail("not one stored cookie per name");
  for (auto it = cookies.rbegin(); it != cookies.rend(); ++it) {
    if (it->empty()) continue;
    const auto name = network::cookie_name(*it);
    if (!names.contains(name)) continue;  // a newer cookie of that name came later
    names.erase(name);
    bool found = false;
    for (const auto item : items) found = found || item == *it;
    if (!found) fuzz::fail("newest cookie of a name is not stored");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t blank = text.find("\n\n");
  const std::string_view head = text.substr(0, blank);
  const std::string_view body =
      blank == std::string_view::npos ? std::string_view() : text.substr(blank + 2);

  std::vector<std::string_view> set_cookies;
  if (!head.empty()) {
    for (const auto line : split(head, '\n')) {
      if (set_cookies.size() == 32) break;
      set_cookies.push_back(line);
    }
  }
  check_cookies(set_cookies);
  check_body(std::string(body));
  return 0;
}
