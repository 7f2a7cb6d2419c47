// A login callback is trusted only as far as its shape: the browser comes from
// the control service's login page with the session's tokens in the query.
// Everything else a local program might send is refused.
#include "daemon/src/control/callback_call.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/unicode.h"
#include "daemon/src/control/header_map.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::auth_o365 {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Empty pieces are kept and the result has at least one piece, so an empty text gives one empty
// view. With a blank as separator, "GET  /x" gives "GET", "" and "/x"; a doubled blank thus breaks
// the three-part tests on request lines. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep)) {
    out.push_back(text.substr(0, pos));
    text.remove_prefix(pos + 1);
  }
  out.push_back(text);
  return out;
}

// The query of the request line: from its first "?" to the next "?" or the
// end, cut at the first blank.
std::string_view query_of(std::string_view request_line) {
  const size_t q = request_line.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = request_line.substr(q + 1);
  // Without a second "?", find() gives npos and substr() keeps the whole rest; the cut at the
  // blank works the same way. "GET /cb?a=1&b=2 HTTP/1.1" gives "a=1&b=2".
  query = query.substr(0, query.find('?'));
  return query.substr(0, query.find(' '));
}

// Decides what both the header log in parse_call and redacted_request hide. The name is trimmed
// and compared without regard to case, so "cookie " counts too.
bool is_secret_header(std::string_view name) {
  const std::string_view trimmed = common::trim_white_space(name);
  return network::ascii_iequals(trimmed, "cookie") ||
         network::ascii_iequals(trimmed, "authorization");
}

bool is_login_request_line(std::string_view line) {
  const auto parts = split(line, ' ');
  if (parts.size() != 3 || parts[0] != "GET") return false;
  const std::string_view target = parts[1];
  const std::string_view version = parts[2];
  if (!target.starts_with('/') || target.find('?') == std::string_view::npos) return false;
  // The length test comes first, so that index 7 exists; it also limits the minor version to one
  // digit.
  return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' &&
         version[7] <= '9';
}

bool has_tokens(std::string_view query) {
  bool csrf = false;
  bool sid = false;
  for (std::string_view piece : split(query, '&')) {
    // Both prefixes are 10 characters long, so a piece must be longer than 10 to hold a value:
    // "csrftoken=" alone does not count, "csrftoken=x" does.
    if (piece.starts_with("csrftoken=") && piece.size() > 10) csrf = true;
    if (piece.starts_with("sessionid=") && piece.size() > 10) sid = true;
  }
  return csrf && sid;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return common::ct_equal({reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                          {reinterpret_cast<const uint8_t*>(b.data()), b.size()});
}

}  // namespace

std::string new_login_value() {
  // 16 random bytes become 32 hex digits, the length kLoginValueLength states; the two must change
  // together.
  std::array<uint8_t, 16> bytes{};
  common::system_random_fill(bytes);
  std::string value = common::hex_encode(bytes);
  // The hex text is the copy handed on, so the raw bytes need not stay on the stack.
  common::secure_wipe(bytes.data(), bytes.size());
  return value;
}

std::string login_cookie_name(uint16_t port) { return fmt::format("wendral_login_{}", port); }

std::string start_reply(std::string_view location, std::string_view cookie_name,
                        std::string_view value) {
  return fmt::format(
      "HTTP/1.1 302 Found\r\nLocation: {}\r\nSet-Cookie: {}={}; Path=/; HttpOnly; "
      "SameSite=Lax\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n",
      location, cookie_name, value);
}

// Expects text from request_text: a carriage return left at the line's end would make the version
// 9 characters long and the call would be refused.
bool is_start_call(std::string_view text, std::string_view value) {
  const std::string_view line = text.substr(0, text.find('\n'));
  const auto parts = split(line, ' ');
  if (parts.size() != 3 || parts[0] != "GET" || !parts[1].starts_with(kStartPath)) return false;
  const std::string_view version = parts[2];
  if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' ||
      version[7] > '9') {
    return false;
  }
  // The whole rest of the target is compared, so "/login/{value}?x=1" or a trailing slash does not
  // match.
  return equal_in_constant_time(parts[1].substr(kStartPath.size()), value);
}

bool carries_login_cookie(std::string_view text, std::string_view name, std::string_view value) {
  bool found = false;
  for (std::string_view line : split(text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !network::ascii_iequals(common::trim_white_space(line.substr(0, colon)), "cookie")) {
      continue;
    }
    for (std::string_view piece : split(line.substr(colon + 1), ';')) {
      piece = common::trim_white_space(piece);
      // Split at the first "=", so a value may itself hold "=". Unlike the header's name, the
      // cookie's name must match byte for byte.
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos || piece.substr(0, eq) != name) continue;
      // Every candidate is compared: the time does not tell which one matched.
      found = equal_in_constant_time(piece.substr(eq + 1), value) || found;
    }
  }
  return found;
}

bool is_stop_line(std::string_view line, std::string_view value) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The length test guards the index after it: "/stop" alone has no character at that position and
  // is refused.
  if (!line.starts_with(kStopLine) || line.size() <= kStopLine.size() ||
      line[kStopLine.size()] != ' ') {
    return false;
  }
  return equal_in_constant_time(line.substr(kStopLine.size() + 1), value);
}

// For "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15, the next line is "\r" with its line
// feed at 17, and the result is 18. An empty line at the very start ends the head as well.
std::optional<size_t> head_length(std::string_view received) {
  size_t line_start = 0;
  for (size_t lf = received.find('\n'); lf != std::string_view::npos;
       lf = received.find('\n', line_start)) {
    std::string_view line = received.substr(line_start, lf - line_start);
    if (line.empty() || line == "\r") return lf + 1;
    line_start = lf + 1;
  }
  return std::nullopt;
}

// "A\r\n\r\n" splits into "A\r", "\r" and "", which gives "A\n\n" once the surplus line feed is
// dropped.
std::string request_text(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  for (std::string_view line : split(head, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line).push_back('\n');
  }
  // split() gives one more (empty) piece after the final line feed.
  if (head.ends_with('\n')) out.pop_back();
  return out;
}

// Judges only the shape of the call; the login's cookie is checked separately by
// carries_login_cookie. The request line is logged, redacted, before any test, so refused calls
// show in the log too.
std::optional<network::AuthResult> parse_call(std::string_view text) {
  const size_t lf = text.find('\n');
  const std::string_view request_line = text.substr(0, lf);
  // Without a line feed, npos + 1 would wrap to 0 and the request line would be read again as a
  // header.
  const std::string_view rest = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  common::log::debug(kAuthO365Target, "Request line={}", redacted_request(request_line));
  if (!is_login_request_line(request_line)) return std::nullopt;
  const std::string_view query = query_of(request_line);
  if (!has_tokens(query)) return std::nullopt;

  network::AuthResult result;
  result.text = std::string(request_line);
  std::string cookie;
  // "csrftoken=a&sessionid=b" becomes "csrftoken=a; sessionid=b"; other parameters of the query
  // are carried along.
  for (std::string_view piece : split(query, '&')) {
    if (!cookie.empty()) cookie += "; ";
    cookie += piece;
  }
  result.headers.emplace_back("Cookie", std::move(cookie));
  // Each line that ends with a line feed; text after the last one is ignored.
  std::string_view remaining = rest;
  for (size_t end = remaining.find('\n'); end != std::string_view::npos;
       end = remaining.find('\n')) {
    const std::string_view line = remaining.substr(0, end);
    remaining.remove_prefix(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      common::log::debug(kAuthO365Target, "P3 key={} val=", line);
      result.headers.emplace_back(std::string(line), std::string());
      continue;
    }
    // Only the first colon splits, so "Host: localhost:8080" keeps the port in its value.
    const std::string_view name = common::trim_white_space(line.substr(0, colon));
    const std::string_view value = common::trim_white_space(line.substr(colon + 1));
    if (name == "Cookie") continue;  // the query's cookies stand
    common::log::debug(kAuthO365Target, "P2 key={} val={}", name,
                       is_secret_header(name) ? kRedacted : value);
    result.headers.emplace_back(std::string(name), std::string(value));
  }
  return result;
}

// The first line is tested for the stop line, then the start path, then a query, and the first
// match decides; later lines are judged by header name. Takes a lone request line as well as a
// whole head.
std::string redacted_request(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : split(text, '\n')) {
    // Written before each line but the first, so the output has as many line feeds as the input.
    if (!first) out.push_back('\n');
    const size_t start = first ? line.find(kStartPath) : std::string_view::npos;
    if (first && line.starts_with(kStopLine) && line.size() > kStopLine.size()) {
      out.append(kStopLine).append(" ").append(kRedacted);  // the login's value
    } else if (start != std::string_view::npos) {
      // The text from the blank on is kept: "GET /login/ab12 HTTP/1.1" is logged as "GET
      // /login/<redacted> HTTP/1.1".
      const size_t blank = line.find(' ', start);
      out.append(line.substr(0, start + kStartPath.size())).append(kRedacted);
      if (blank != std::string_view::npos) out.append(line.substr(blank));
    } else if (first) {
      const size_t q = line.find('?');
      if (q == std::string_view::npos) {
        out.append(line);
      } else {
        const size_t blank = line.find(' ', q);
        out.append(line.substr(0, q + 1)).append(kRedacted);
        if (blank != std::string_view::npos) out.append(line.substr(blank));
      }
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos && is_secret_header(line.substr(0, colon))) {
      out.append(line.substr(0, colon + 1)).append(" ").append(kRedacted);
    } else {
      out.append(line);
    }
    first = false;
  }
  return out;
}

}  // namespace wendral::auth_o365
