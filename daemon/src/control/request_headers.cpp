/*
 * Builds the headers that identify and sign a control request, and looks up values in stored
 * header lists. Additions pass through one check that skips empty values and refuses characters a
 * header cannot carry. The signed set is built in order: stored headers, identity, timestamp, then
 * a signature over host name, user name and that timestamp. An error stops the sequence but leaves
 * the headers already added in the map.
 */
#include "daemon/src/control/request_headers.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/unicode.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::network {
namespace {

// Headers whose values are credentials: a refused value is not shown.
constexpr std::array<std::string_view, 4> kSecretHeaders = {"x-zolt-auth-token", "x-csrftoken",
                                                           "cookie", "authorization"};

std::string shown_value(std::string_view name, std::string_view value) {
  // Compared without regard to case, since callers spell the names in upper or mixed case while
  // the table is in lower case.
  for (auto secret : kSecretHeaders) {
    if (ascii_iequals(name, secret)) return std::string(strings::kRedacted);
  }
  return common::debug_quoted(value);
}

// The value rule; `shown_name` is the name as the messages write it.
ExResult<void> add_checked(HeaderMap& headers, std::string_view name, std::string_view shown_name,
                           std::string_view value) {
  // An empty value is a success that adds nothing, so callers can pass on a lookup that found no
  // header without testing it.
  if (value.empty()) return {};
  if (!header_value_allowed(value)) {
    const std::string quoted_name = common::debug_quoted(shown_name);
    common::log::error(kNetworkTarget, "Refusing to add invalid header {}={}: InvalidHeaderValue",
                       quoted_name, shown_value(name, value));
    return ex(ExceptionType::InvalidValue, "Invalid header value for " + quoted_name);
  }
  headers.set(name, std::string(value));
  return {};
}

}  // namespace

bool header_value_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 128 up would be negative and fail the range test. The cast
    // lets UTF-8 text through.
    const auto c = static_cast<unsigned char>(ch);
    // Refuses CR and LF among the control characters, as either could end the header line early.
    // Tab is the one exception.
    return c == '\t' || (c >= 32 && c != 127);
  });
}

ExResult<void> add_header(HeaderMap& headers, std::string_view name, std::string_view value) {
  return add_checked(headers, name, name, value);
}

ExResult<void> add_standard_header(HeaderMap& headers, std::string_view name,
                                   std::string_view value) {
  // Only the name shown in messages is lowered; the map receives it as given.
  return add_checked(headers, name, ascii_lower(name), value);
}

// The name must match exactly, including case, and the first match wins. Absent and empty headers
// look the same to the caller.
std::string find_header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> get_cookie_value(const HeaderList& headers, std::string_view name) {
  const std::string cookies = find_header_value(headers, "Cookie");
  std::string_view rest = cookies;
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view item = common::trim_white_space(rest.substr(0, semi));
    const auto eq = item.find('=');
    // An item without "=" is compared whole, so a bare cookie name is found and gives an empty
    // text, whereas an absent cookie gives nullopt.
    if (item.substr(0, eq) == name) {
      if (eq == std::string_view::npos) return std::string();
      const std::string_view after = item.substr(eq + 1);
      // The value ends at a second "=": for "a=b=c", looking up "a" gives "b".
      return std::string(after.substr(0, after.find('=')));
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

// Success does not imply a signature: a clock before the epoch or a failed signing returns success
// with the headers added so far. A missing certificate is an error.
ExResult<void> add_signed_headers(const ClientSession& session, HeaderMap& headers) {
  const auto& stored = session.session_headers;
  if (auto r = add_standard_header(headers, "User-Agent", find_header_value(stored, "User-Agent"));
      !r) {
    return r;
  }
  if (auto r = add_standard_header(headers, "Cookie", find_header_value(stored, "Cookie")); !r) {
    return r;
  }
  const std::pair<std::string_view, std::string_view> identity[] = {
      {"X-ZOLT-CLIENT-HOST-NAME", session.client_host_name},
      {"X-ZOLT-USERNAME", session.username},
      {"X-ZOLT-API-VERSION", kApiVersion},
      {"X-ZOLT-AUTH-TOKEN", session.zolt_auth_token},
  };
  for (const auto& [name, value] : identity) {
    if (auto r = add_header(headers, name, value); !r) return r;
  }

  const common::WallTime now = session.clock->wall_now();
  if (now < common::WallTime::zero()) {
    common::log::error(kNetworkTarget, "Time went backwards");
    return {};
  }
  // Truncated to whole milliseconds, never rounded.
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<common::Millis>(now).count());
  if (auto r = add_header(headers, "X-ZOLT-TIMESTAMP", timestamp); !r) return r;

  // Each field ends with a line feed, the last one too. Changing the order or the separators
  // changes the bytes that are signed.
  const std::string message =
      fmt::format("{}\n{}\n{}\n", session.client_host_name, session.username, timestamp);
  common::log::debug(kNetworkTarget, "Message to sign={}", message);
  if (!session.signing_certificate) {
    return ex(ExceptionType::CertificateError, "Cannot sign, signing cert not set");
  }
  const key::Certificate& cert = *session.signing_certificate;
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  auto signature = key::oqs_sign(cert.algorithm, cert, bytes, session.front_end_notice);
  if (!signature) return {};  // oqs_sign has told the user; the request goes unsigned
  // The algorithm is added only once a signature exists, so an unsigned request does not name one.
  if (auto r = add_header(headers, "X-ZOLT-SIG-ALGO", cert.algorithm); !r) return r;
  return add_header(headers, "X-ZOLT-SIG", common::base64_encode(*signature));
}

// The credential is inserted as given, without encoding it here. If it holds a refused character
// the map comes back empty, and the log shows the value redacted.
HeaderMap telemetry_auth_headers(std::string_view credential) {
  HeaderMap headers;
  (void)add_standard_header(headers, "Authorization", fmt::format("Basic {}", credential));
  return headers;
}

}  // namespace wendral::network
