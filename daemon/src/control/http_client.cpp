// The session's libcurl handle. Each request is one or more exchanges on it
// (one per followed redirect); its connection cache keeps the idle connection
// for the next request. Time limits are watched from the progress callback:
// the head and the body each get the full limit, within the request's one
// deadline.
#include "daemon/src/control/http_client.h"

#include <chrono>
#include <climits>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/control/curl_slist.h"
#include "daemon/src/control/plain_http_guard.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/dns/root_store.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::network {
namespace {

using Steady = std::chrono::steady_clock;

using Slist = CurlSlist;

}  // namespace

// What one exchange collects through the callbacks. Not in the anonymous namespace:
// HttpClient::Impl holds one.
struct CurlExchange {
  common::Millis limit{};
  Steady::time_point deadline = Steady::time_point::max();  // the whole request's
  Steady::time_point started = Steady::now();
  Steady::time_point head_at{};
  bool interim = false;    // the current head is a 1xx one
  bool head_done = false;  // the final head has ended
  bool timed_out = false;
  bool past_deadline = false;
  size_t reply_limit = kDefaultReplyLimit;
  bool too_large = false;  // the body went past reply_limit
  HeaderMap headers;
  std::string body;
};

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<CurlExchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new head: interim or final
    x->headers = HeaderMap();
    const auto space = line.find(' ');
    x->interim = space != std::string_view::npos && line.substr(space + 1).starts_with('1');
    return n;
  }
  if (line.empty()) {
    if (!x->interim && !x->head_done) {
      x->head_done = true;
      x->head_at = Steady::now();
    }
    return n;
  }
  const auto colon = line.find(':');
  // Folded continuation lines (obsolete) and lines without a name are skipped.
  if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) return n;
  x->headers.append(line.substr(0, colon), std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<CurlExchange*>(user);
  const size_t n = size * count;
  if (n > x->reply_limit - x->body.size()) {
    x->too_large = true;
    return 0;  // short of n: libcurl aborts the transfer
  }
  x->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<CurlExchange*>(user);
  const auto now = Steady::now();
  const auto since = x->head_done ? x->head_at : x->started;
  if (now > x->deadline) {
    x->past_deadline = true;
    return 1;  // aborts the transfer
  }
  if (now - since > x->limit) {
    x->timed_out = true;
    return 1;
  }
  return 0;
}

bool is_followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  Slist resolve;
  std::optional<RootStore> roots;  // the handle's TLS contexts use its store
  HttpClientSettings settings;
  char errbuf[CURL_ERROR_SIZE] = {};
  CurlExchange current;  // what the callbacks fill during a transfer
  PlainHttpGuard guard;  // asked before each connection is opened

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // The transfer that just ended failed on a reused connection before any
  // byte of a reply came (the failures libcurl itself retries on a new
  // connection).
  bool kept_connection_died(CURLcode code) const {
    if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) {
      return false;
    }
    long connects = -1;
    curl_off_t received = -1;
    return !current.timed_out && !current.head_done &&
           curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
           connects == 0 &&
           curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK &&
           received == 0;
  }

  // One request/response on the handle, no redirect followed, ended by the
  // request's deadline at the latest.
  common::Result<HttpResponse, HttpFailure> exchange(const std::string& method,
                                                     const std::string& url,
                                                     const HeaderMap& headers,
                                                     const std::string& body,
                                                     size_t reply_limit,
                                                     Steady::time_point deadline);

  // A fresh exchange record for the next transfer.
  void begin_exchange(size_t reply_limit, Steady::time_point deadline) {
    current = CurlExchange();
    current.limit = settings.request_timeout;
    current.reply_limit = reply_limit;
    current.deadline = deadline;
  }

  [[nodiscard]] std::string deadline_text() const {
    return fmt::format("request not done within {} ms", settings.request_deadline.count());
  }
};

common::Result<std::shared_ptr<HttpClient>> HttpClient::open(
    const HttpClientSettings& settings, const std::string& extra_ca_file,
    std::vector<AddressOverride> overrides) {
  auto roots = RootStore::open(extra_ca_file);
  if (!roots) return common::fail(roots.error().message);
  curl_global_setup();
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return common::fail(std::string("cannot create an HTTP handle"));
  for (const auto& o : overrides) {
    if (!append(impl->resolve, fmt::format("{}:{}:{}", o.host, o.port, o.address.to_string()))) {
      return common::fail(std::string("out of memory"));
    }
  }

  CURL* c = impl->curl;
  const CURLcode setup[] = {
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)),
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L),  // followed here, same origin only
      curl_easy_setopt(c, CURLOPT_AUTOREFERER, 0L),
      curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L),
      curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, long(settings.keepalive_idle.count())),
      curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L),
      curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, LONG_MAX),  // idle connections never expire
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate"),
      curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(c, CURLOPT_RESOLVE, impl->resolve.get()),
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->errbuf),
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &impl->current),
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &impl->current),
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress),
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &impl->current),
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L),
      install_plain_http_guard(c, &impl->guard),
  };
  for (CURLcode code : setup) {
    if (code != CURLE_OK) return common::fail(std::string(curl_easy_strerror(code)));
  }
  if (auto st = roots->apply(c); !st) return common::fail(st.error().message);
  impl->roots = std::move(*roots);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl), std::move(overrides)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl, std::vector<AddressOverride> overrides)
    : impl_(std::move(impl)), overrides_(std::move(overrides)) {}

HttpClient::~HttpClient() = default;

common::Result<HttpResponse, HttpFailure> HttpClient::Impl::exchange(
    const std::string& method, const std::string& url, const HeaderMap& headers,
    const std::string& body, size_t reply_limit, Steady::time_point deadline) {
  // "Expect:" keeps libcurl from waiting for "100 Continue" before large bodies.
  Slist list;
  bool listed = append(list, "Expect:");
  for (const auto& [name, value] : headers.entries()) {
    listed = listed && append(list, fmt::format("{}: {}", name, value));
  }
  if (!listed) return common::fail(HttpFailure{HttpFailure::Stage::kNoResponse, "out of memory"});
  begin_exchange(reply_limit, deadline);
  if (const CURLcode code = guard.start(curl, url); code != CURLE_OK) {
    return common::fail(HttpFailure{HttpFailure::Stage::kNoResponse, curl_easy_strerror(code)});
  }
  // Refused before anything goes out, the name lookup included.
  if (guard.refused) {
    return common::fail(HttpFailure{HttpFailure::Stage::kNoResponse, guard.refusal()});
  }
  CurlExchange& x = current;
  const bool with_body = method == "POST" || !body.empty();
  errbuf[0] = '\0';
  const CURLcode setup[] = {
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str()),
      // Setting the fields makes the handle a POST, so the method comes after.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(with_body ? body.size() : 0)),
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, with_body ? body.data() : nullptr),
      with_body ? curl_easy_setopt(curl, CURLOPT_POST, 1L)
                : curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                       method == "GET" || method == "POST" ? nullptr : method.c_str()),
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get()),
  };
  for (CURLcode code : setup) {
    if (code != CURLE_OK) {
      return common::fail(HttpFailure{HttpFailure::Stage::kNoResponse, curl_easy_strerror(code)});
    }
  }
  CURLcode code = curl_easy_perform(curl);
  if (kept_connection_died(code)) {
    // The kept-alive connection was closed by the server while it sat idle
    // (a TLS close_notify waiting on it passes libcurl's liveness check).
    // libcurl retries on a new connection itself, but it counts those
    // retries over the handle's whole life and, at the sixth, fails the
    // request with "Connection died" instead. Nothing reached the server:
    // the request goes once more on a new connection.
    begin_exchange(reply_limit, deadline);
    errbuf[0] = '\0';
    (void)curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    code = curl_easy_perform(curl);
    (void)curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
  }
  // The header list goes away with this call.
  (void)curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK && x.too_large) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const auto origin = origin_of(url);
    common::log::warn(kNetworkTarget, "Reply from {} refused: body larger than {} bytes",
                      origin ? origin->host : std::string("?"), reply_limit);
    return common::fail(HttpFailure{HttpFailure::Stage::kTooLarge,
                                    fmt::format("reply body larger than {} bytes", reply_limit),
                                    uint16_t(status)});
  }
  if (code != CURLE_OK) {
    const auto stage = x.head_done ? HttpFailure::Stage::kBody : HttpFailure::Stage::kNoResponse;
    std::string text = guard.refused     ? guard.refusal()
                       : x.past_deadline ? deadline_text()
                       : x.timed_out     ? fmt::format("operation timed out after {} ms",
                                                       settings.request_timeout.count())
                       : errbuf[0] != '\0' ? std::string(errbuf)
                                           : std::string(curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return common::fail(HttpFailure{stage, std::move(text), uint16_t(x.head_done ? status : 0)});
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{uint16_t(status), std::move(x.headers), std::move(x.body)};
}

common::Result<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) {
  std::string method = request.method;
  std::string url = request.url;
  HeaderMap headers = request.headers;
  const std::string no_body;
  const std::string* body = &request.body;
  const auto deadline = Steady::now() + impl_->settings.request_deadline;
  for (int followed = 0;; ++followed) {
    auto response = impl_->exchange(method, url, headers, *body, request.reply_limit, deadline);
    if (!response || !is_followed_status(response->status)) return response;
    char* location = nullptr;
    if (curl_easy_getinfo(impl_->curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return response;
    }
    const auto from = origin_of(url);
    const auto to = origin_of(location);
    if (!from || !to || !from->same_as(*to)) {
      common::log::debug(kNetworkTarget, "Not following the redirect to {}: another origin",
                         location);
      return response;
    }
    if (followed == kMaxRedirects) {
      return common::fail(HttpFailure{HttpFailure::Stage::kNoResponse,
                                      curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)});
    }
    if (Steady::now() > deadline) {
      return common::fail(HttpFailure{HttpFailure::Stage::kNoResponse, impl_->deadline_text()});
    }
    common::log::debug(kNetworkTarget, "Following the redirect to {}", location);
    url = location;
    // As browsers do: 303, and 301/302 after a POST, continue as a GET without body.
    if (response->status == 303 ||
        (method == "POST" && (response->status == 301 || response->status == 302))) {
      method = "GET";
      body = &no_body;
      headers.erase("Content-Type");
    }
  }
}

}  // namespace wendral::network
