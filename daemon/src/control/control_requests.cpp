// Control-service requests: each builds its signed headers, resolves its URL,
// prepares the connection, sends, and maps the reply. The status table below
// decides which replies count as control-service failures in `errors`; the
// reply is still returned as for any status.
#include "daemon/src/control/control_requests.h"

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/unicode.h"
#include "daemon/src/control/connection.h"
#include "daemon/src/control/cookies.h"
#include "daemon/src/control/json_body.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/dns/doh.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::network {
namespace {

constexpr std::string_view kConfigPath = "/api/client/config/";

struct StatusError {
  uint16_t status;
  std::string_view message;
};
// A status outside this table, such as 404 or 501, leaves no entry in the session's errors.
constexpr StatusError kStatusErrors[] = {
    {400, "400 Bad request"},        {405, "405 Method not allowed"},
    {500, "500 Internal server error"}, {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"}, {504, "504 Gateway Timeout"},
};

// Each status stands once in the table, so a call appends one entry at most. map_response calls it
// for complete replies and also when only the body failed to arrive.
void record_status_error(ClientSession& session, uint16_t status) {
  for (const auto& e : kStatusErrors) {
    if (e.status == status) {
      session.errors.emplace_back(ExceptionType::ServerConnectionError, std::string(e.message));
    }
  }
}

// `text` shrinks to what follows each match, so replaced text is not scanned again and a `to` that
// contains `from` cannot loop. `from` must not be empty: find would then return 0 each time and
// the loop would make no progress.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = text.find(from); pos != std::string_view::npos; pos = text.find(from)) {
    out.append(text.substr(0, pos)).append(to);
    text.remove_prefix(pos + from.size());
  }
  return out.append(text);
}

// What the server said on an HTML error page: the text area's content, from
// its traceback on when there is one.
std::string server_text(const std::string& body) {
  const size_t open = body.find("<textarea");
  // A body without the tag, or one that begins with it, is returned whole.
  if (open == std::string::npos || open == 0) return body;
  const size_t close = body.find("</textarea>", open);
  // The cut still includes the opening tag. Without a closing tag, as on a truncated page, it runs
  // to the end of the body.
  std::string text =
      body.substr(open, close == std::string::npos ? std::string::npos : close - open);
  // Drops the rest of the opening tag with its attributes: `<textarea rows="9">Error` leaves
  // `Error`.
  if (const size_t gt = text.find('>'); gt != std::string::npos) text.erase(0, gt + 1);
  if (const size_t tb = text.find("Traceback"); tb != std::string::npos && tb != 0) {
    text = replace_all(std::string_view(text).substr(tb), "&#x27;", "'");
  }
  return text;
}

// Accepts tab and printable ASCII, the bytes that can go back to the server in If-None-Match.
// Empty text passes.
bool etag_text_ok(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The signed header set plus what every POST (with its JSON body) and DELETE
// adds.
ExResult<HeaderMap> post_headers(const ClientSession& session, bool json_body = true) {
  // The first header that cannot be added ends the build with its error, so callers get a complete
  // set or none.
  HeaderMap headers;
  if (auto r = add_signed_headers(session, headers); !r) return common::fail(r.error());
  if (json_body) headers.set("Content-Type", "application/json");
  // The token comes from the stored cookies, so one that a GET reply set through read_response
  // reaches the next POST or DELETE. Having no token is not a failure: the header is left out.
  if (auto csrf = get_cookie_value(session.session_headers, "csrftoken"); csrf && !csrf->empty()) {
    if (auto r = add_header(headers, "X-CSRFTOKEN", *csrf); !r) {
      return common::fail(r.error());
    }
  }
  if (auto r = add_header(headers, "REFERER", session.vpn_server); !r) {
    return common::fail(r.error());
  }
  return headers;
}

}  // namespace

ExResult<nlohmann::json> parse_reply_json(const std::string& body) {
  // Replies that normally have no body, such as 204 or 304, would otherwise fail as invalid JSON.
  if (body.empty()) return nlohmann::json::object();
  // Only blanks, tabs, line feeds and carriage returns may follow the value.
  auto parsed = parse_outside_json(body);
  if (!parsed) {
    // The text lands in Error lines, each fetch again: a short prefix of it.
    return ex(ExceptionType::InvalidServerResponse,
              fmt::format("An error occurred: {}.\nThe server said:\n======\n{}\n=====",
                          parsed.error().message,
                          common::debug_quoted_prefix(server_text(body), kServerTextShown)));
  }
  return std::move(*parsed);
}

namespace {

// The request on the session's client, prepared with ensure_connection; a
// method other than GET is logged with its URL.
ExResult<PreparedRequest> prepare_request(ClientSession& session, std::string method,
                                          std::string_view path, HeaderMap headers,
                                          std::string body) {
  // The full URL must exist before the connection is prepared, because ensure_connection takes the
  // host and port from it. A bad URL therefore fails before any name lookup.
  auto url = build_url(session.vpn_server, path);
  if (!url) return common::fail(url.error());
  if (method != "GET") common::log::debug(kNetworkTarget, "{} to {}", method, *url);
  ensure_connection(session, *url);
  // ensure_connection returns nothing and only logs its failures, so an absent client is the one
  // sign that building it failed.
  if (!session.http_client) {
    return ex(ExceptionType::ServerConnectionError, "Cannot establish server connection");
  }
  // The test is on the path before it is joined to the server URL. get_config's path, query
  // included, starts with the prefix and gets 8 << 20 = 8388608 bytes.
  const size_t limit = path.starts_with(kConfigPath) ? kConfigReplyLimit : kDefaultReplyLimit;
  // The shared pointer is copied, so a later ensure_connection that resets the session's client
  // does not destroy the one this request holds.
  return PreparedRequest{session.http_client, {std::move(method), std::move(*url),
                                               std::move(headers), std::move(body), limit}};
}

}  // namespace

ExResult<JsonReply> post_json(ClientSession& session, std::string_view path,
                              std::string_view body) {
  auto headers = post_headers(session);
  if (!headers) return common::fail(headers.error());
  common::log::trace(kNetworkTarget, "Request body={}", body);
  auto request = prepare_request(session, "POST", path, std::move(*headers), std::string(body));
  if (!request) return common::fail(request.error());
  // This goes straight to map_response, not through send_and_read, so 404 and 502 are not turned
  // into exceptions here and the caller has to check is_success.
  auto response = map_response(session, *request);
  if (!response) return common::fail(response.error());
  // A body that is not JSON hides the status from the caller: a 502 with an HTML page returns
  // InvalidServerResponse, though map_response has already put the 502 in errors.
  if (!response->json) return common::fail(response->json.error());
  return JsonReply{response->status, std::move(*response->json)};
}

namespace {

// Sends a prepared GET or DELETE: 502 and 404 become their exceptions, any
// other reply has its cookies and headers read.
ExResult<ControlServiceResponse> send_and_read(ClientSession& session,
                                               ExResult<PreparedRequest> request) {
  // Taking the result instead of the request lets callers pass prepare_request's outcome directly;
  // its error comes back unchanged and nothing is sent.
  if (!request) return common::fail(request.error());
  auto response = map_response(session, *request);
  if (!response) return common::fail(response.error());
  // Both checks come before read_response, so cookies on these replies are not stored, and they
  // win over a JSON error in the body.
  if (response->status == 502) return ex(ExceptionType::ServerResponse502, "502 BAD GATEWAY");
  if (response->status == 404) return ex(ExceptionType::ServerResponse404, "404 NOT FOUND");
  // Cookies are stored even when the body was not JSON; that error waits in the reply's json for
  // the caller.
  read_response(session, response->headers);
  return response;
}

}  // namespace

ExResult<nlohmann::json> delete_json(ClientSession& session, std::string_view path) {
  common::log::trace(kNetworkTarget, "uri={}", common::debug_quoted(path));
  auto headers = post_headers(session, false);
  if (!headers) return common::fail(headers.error());
  auto response =
      send_and_read(session, prepare_request(session, "DELETE", path, std::move(*headers), {}));
  if (!response) return common::fail(response.error());
  // parse_reply_json turns an empty body into {}, so the body itself is tested to tell "nothing
  // sent" from a literal {}.
  if (response->body.empty()) return nlohmann::json(std::string());
  return std::move(response->json);
}

ExResult<PreparedRequest> send_get(ClientSession& session, std::string_view path,
                                   HeaderMap headers) {
  return prepare_request(session, "GET", path, std::move(headers), {});
}

ExResult<ControlServiceResponse> map_response(ClientSession& session,
                                              const PreparedRequest& request) {
  auto response = request.client->send(request.request);
  if (!response) {
    const HttpFailure& failure = response.error();
    // The status had already arrived, so it is recorded by the table: a body lost after a 500 adds
    // the 500 entry, one lost after a 200 adds none. The "No content" exception itself goes only
    // to the caller.
    if (failure.stage == HttpFailure::Stage::kBody) {
      record_status_error(session, failure.status);
      return ex(ExceptionType::ServerConnectionError, "No content");
    }
    Exception e(ExceptionType::ServerConnectionError, "Server connection error: " + failure.text);
    // Stored as a copy first, because the next line moves the exception out.
    session.errors.push_back(e);
    return common::fail(std::move(e));
  }
  record_status_error(session, response->status);
  ControlServiceResponse out{std::move(response->headers), common::utf8_lossy(response->body),
                             response->status, nlohmann::json()};
  // A parse failure stays inside the reply and does not fail the call, so callers can judge the
  // status first. The text parsed is the repaired UTF-8, not the raw bytes.
  out.json = parse_reply_json(out.body);
  return out;
}

ExResult<nlohmann::json> get_json(ClientSession& session, std::string_view path) {
  common::log::trace(kNetworkTarget, "uri={}", common::debug_quoted(path));
  HeaderMap headers;
  if (auto r = add_signed_headers(session, headers); !r) return common::fail(r.error());
  auto response = send_and_read(session, send_get(session, path, std::move(headers)));
  if (!response) return common::fail(response.error());
  return std::move(response->json);
}

void read_response(ClientSession& session, const HeaderMap& response_headers) {
  std::vector<std::string> cookies;
  for (const auto& value : response_headers.get_all("Set-Cookie")) {
    std::string cookie = cookie_from_set_cookie(value);
    // The name only: the value may be a session credential.
    common::log::debug(kNetworkTarget, "Get cookieval for {}", cookie_name(cookie));
    // A refused cookie is empty text and is still added here; merge_cookies skips it.
    cookies.push_back(std::move(cookie));
  }
  merge_cookies(session.session_headers, cookies);
}

ExResult<nlohmann::json> get_config(ClientSession& session) {
  // The host name is data: percent-encoded so that it cannot add query fields.
  const std::string path = fmt::format("{}?endpoint_name={}", kConfigPath,
                                       dns::percent_encode(session.client_host_name));
  HeaderMap headers;
  if (auto r = add_signed_headers(session, headers); !r) return common::fail(r.error());
  if (session.config_etag) {
    if (auto r = add_standard_header(headers, "If-None-Match", *session.config_etag); !r) {
      return common::fail(r.error());
    }
  }
  auto request = send_get(session, path, std::move(headers));
  if (!request) return common::fail(request.error());
  // send_and_read is not used because 304 and the ETag need handling of their own. A 502 is
  // therefore no exception here and falls through to the last return.
  auto response = map_response(session, *request);
  if (!response) return common::fail(response.error());
  if (response->status == 404) return ex(ExceptionType::ServerResponse404, "404 NOT FOUND");
  // Done before the status is split up, so a 304 or a server error can also refresh cookies.
  read_response(session, response->headers);
  if (response->status >= 200 && response->status <= 299) {
    if (auto etag = response->headers.get("ETag")) {
      // A tag with other bytes is stored as empty text, which leaves the optional set.
      session.config_etag = etag_text_ok(*etag) ? *etag : std::string();
      common::log::debug(kNetworkTarget, "Saving etag value '{}'", *session.config_etag);
    } else {
      // A kept tag would belong to an earlier configuration, and the server could then answer 304
      // for content that differs from the latest reply.
      session.config_etag.reset();
    }
    return std::move(response->json);
  }
  // A 304 has no body and would parse as {}, which a caller could take for an empty configuration;
  // the exception keeps the two apart.
  if (response->status == 304) {
    common::log::debug(kNetworkTarget, "Configuration not modified since the last fetch");
    return ex(ExceptionType::ConfigurationUnchanged, "");
  }
  // The caller gets the body's JSON or its parse error without the status; a 500, for example,
  // shows only in the session's errors.
  return std::move(response->json);
}

}  // namespace wendral::network
