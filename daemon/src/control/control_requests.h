#pragma once
// All REST traffic with the control service: signed POSTs and GETs of JSON, the
// configuration GET with its entity tag, and the mapping of replies to JSON
// values or Exceptions. Request paths are resolved against the session's server
// URL; the connection is prepared before each request (ensure_connection).
// Every transport failure, and every reply with status 400, 405, 500, 502, 503
// or 504, is also appended to the session's `errors`. Cookies set by GET
// replies are kept in the session. Nothing here retries: callers do.
//
// Synchronous, on the thread that holds the session for the whole exchange.
// Log target "quillfern_libwendral::network"; cookie values and request header
// secrets are never logged.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/src/control/client_session.h"
#include "daemon/src/control/header_map.h"
#include "daemon/src/control/http_client.h"
#include "daemon/src/exception.h"

namespace wendral::network {

// One exchange that produced an HTTP response.
struct ControlServiceResponse {
  HeaderMap headers;
  std::string body;  // invalid UTF-8 replaced by U+FFFD
  uint16_t status = 0;
  // The body as JSON ({} when empty), or InvalidServerResponse quoting what
  // the server said.
  ExResult<nlohmann::json> json;
};

// A request bound to the session's client, ready to send; it keeps the client
// alive until it has been sent.
// The configuration's reply limit (other requests take kDefaultReplyLimit): a
// configuration carries about 600 bytes per peer, so this leaves room for some
// 14,000 peers.
inline constexpr size_t kConfigReplyLimit = size_t(8) << 20;

struct PreparedRequest {
  std::shared_ptr<HttpClient> client;
  HttpRequest request;
};

// The JSON value of a POST reply with the reply's status, whatever it was.
struct JsonReply {
  uint16_t status = 0;
  nlohmann::json json;

  [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
};

// Signed POST of `body` (serialised JSON) with Content-Type "application/json",
// X-CSRFTOKEN from the "csrftoken" cookie when it is not empty, and REFERER set
// to the server URL. Returns the reply's JSON with its status, or the reply's
// InvalidServerResponse, or the failure of headers, URL or transport. Cookies
// set by the reply are not stored.
[[nodiscard]] ExResult<JsonReply> post_json(ClientSession& session, std::string_view path,
                                            std::string_view body);

// Signed GET. 502 gives ServerResponse502 "502 BAD GATEWAY", 404
// ServerResponse404 "404 NOT FOUND"; otherwise the reply's cookies are stored
// and its JSON (or InvalidServerResponse) returned, whatever the status.
[[nodiscard]] ExResult<nlohmann::json> get_json(ClientSession& session, std::string_view path);

// Signed DELETE without a body, with X-CSRFTOKEN and REFERER as for a POST.
// 502 gives ServerResponse502 "502 BAD GATEWAY", 404 ServerResponse404 "404
// NOT FOUND"; otherwise the reply's cookies are stored and its JSON returned
// (an empty body: an empty JSON string), whatever the status.
[[nodiscard]] ExResult<nlohmann::json> delete_json(ClientSession& session, std::string_view path);

// A GET of the path with these headers on the session's client (prepared with
// ensure_connection); nothing is sent yet. Failures: the URL's, and
// ServerConnectionError "Cannot establish server connection".
[[nodiscard]] ExResult<PreparedRequest> send_get(ClientSession& session, std::string_view path,
                                                 HeaderMap headers);

// Sends the request and reads the whole reply. Transport failure, or a body
// past the request's reply limit: ServerConnectionError "Server connection
// error: {error}" (also appended to `errors`); a body that cannot be read:
// ServerConnectionError "No content".
[[nodiscard]] ExResult<ControlServiceResponse> map_response(ClientSession& session,
                                                            const PreparedRequest& request);

// Stores the cookies of the reply's Set-Cookie headers in session_headers
// (merge_cookies).
void read_response(ClientSession& session, const HeaderMap& response_headers);

// GET "/api/client/config/?endpoint_name={client_host_name, percent-encoded}"
// with the stored entity tag as If-None-Match. 404: ServerResponse404; 304:
// ConfigurationUnchanged (empty message, tag kept); 2xx: the reply's ETag
// becomes the stored tag (none without one). Cookies are stored except on 404.
[[nodiscard]] ExResult<nlohmann::json> get_config(ClientSession& session);

// What an error text shows of what the server said: this many bytes at most.
inline constexpr size_t kServerTextShown = 512;

// The JSON of a reply body, or InvalidServerResponse "An error occurred:
// {parser error}.\nThe server said:\n======\n{text}\n=====", where the text is
// cut to the traceback of an HTML error page's text area, then shown quoted
// with escapes, and beyond kServerTextShown bytes cut, with its length
// (common::debug_quoted_prefix). A body nested deeper than
// parse_outside_json allows is refused the same way.
[[nodiscard]] ExResult<nlohmann::json> parse_reply_json(const std::string& body);

}  // namespace wendral::network
