#pragma once
// The blocking HTTP/1.1 client of one session's control-service traffic: one
// libcurl handle, whose connection cache keeps the single idle connection to
// the service for reuse. Fixed settings: TLS checked against the RootStore
// (built-in roots plus the extra CA file), TCP keepalive with the first probe
// after 55 s of idleness, idle connections that never expire, proxies from the
// standard environment variables, "Accept: */*", gzip/brotli/deflate replies
// decoded (and bounded after decoding, per request), no automatic Referer,
// optional name-to-address overrides (the TLS name and certificate check
// still use the URL's host), a time limit for the response head and again for
// the body, and one deadline for the whole request, redirects included.
//
// Plain http goes only to a loopback host named in the URL, never through a
// proxy (plain_http_guard.h); otherwise the request fails before anything is
// sent.
//
// Redirects (at most 10) are followed only while scheme, host and port stay
// the same, so the session's token, signature, cookies and CSRF token never
// reach another origin; a redirect elsewhere is returned as the response.
//
// One thread at a time: the session's holder. Requests keep the client alive
// (shared_ptr) until they finish, even when the session drops it meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "daemon/src/control/header_map.h"
#include "daemon/src/dns/dns_message.h"

namespace wendral::network {

struct HttpClientSettings {
  // Applies to obtaining the response head, and again to reading the body.
  common::Millis request_timeout{30'000};
  // The whole request, every exchange of its redirects included, ends by
  // then: a slow server cannot hold one request for minutes.
  common::Millis request_deadline{60'000};
  common::Seconds keepalive_idle{55};
};

// Connect to `address`:`port` when the URL names `host`:`port`.
struct AddressOverride {
  std::string host;
  uint16_t port = 0;
  dns::Ipv4 address;

  bool operator==(const AddressOverride&) const = default;
};

// The largest reply body a request takes by default, counted after decoding:
// room for the largest single-object reply, a peer's Classic McEliece public
// key (698,880 characters of base64).
inline constexpr size_t kDefaultReplyLimit = size_t(1) << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  HeaderMap headers;
  std::string body;  // sent when not empty, or for a POST
  // Decoded body bytes beyond this abort the transfer (HttpFailure kTooLarge):
  // a compressed body is measured as it unpacks, never held whole first.
  size_t reply_limit = kDefaultReplyLimit;
};

struct HttpResponse {
  uint16_t status = 0;
  HeaderMap headers;  // of the final response
  std::string body;   // decoded, as received (bytes)
};

struct HttpFailure {
  enum class Stage : uint8_t {
    kNoResponse,  // name resolution, connection, TLS, time-out, too many redirects...
    kBody,        // the head arrived, reading the body failed or ran out of time
    kTooLarge,    // the decoded body went past the request's reply_limit
  };
  Stage stage;
  std::string text;     // the client's error text
  uint16_t status = 0;  // kBody: the status of the head that arrived
};

// At most this many redirects are followed for one request.
inline constexpr int kMaxRedirects = 10;

class HttpClient {
 public:
  // Fails when the extra CA file cannot be used or libcurl refuses the set-up.
  [[nodiscard]] static common::Result<std::shared_ptr<HttpClient>> open(
      const HttpClientSettings& settings, const std::string& extra_ca_file,
      std::vector<AddressOverride> overrides);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the whole response.
  [[nodiscard]] common::Result<HttpResponse, HttpFailure> send(const HttpRequest& request);

  [[nodiscard]] const std::vector<AddressOverride>& overrides() const { return overrides_; }

 private:
  struct Impl;
  HttpClient(std::unique_ptr<Impl> impl, std::vector<AddressOverride> overrides);

  std::unique_ptr<Impl> impl_;
  std::vector<AddressOverride> overrides_;
};

}  // namespace wendral::network
