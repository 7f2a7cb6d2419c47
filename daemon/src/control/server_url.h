#pragma once
// URLs of control-service requests: a request path resolved against the
// session's server URL (standard reference resolution, libcurl's URL parser),
// and the origin (scheme, host, port) that decides which redirects are followed
// and which port an address override names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/exception.h"

namespace wendral::network {

// The server URL parsed as an absolute URL, then `path` resolved against it: a
// path beginning with "/" replaces the server URL's path, a query in the path
// becomes the URL's query. Failures, kind UrlParseError: "Invalid VPN server
// URL" (the server URL is not an absolute URL, e.g. a port above 65535) and
// "Invalid VPN server URI" (the path cannot be resolved against it).
[[nodiscard]] ExResult<std::string> build_url(std::string_view server_url, std::string_view path);

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // as the URL gives it; an IPv6 literal in brackets
  uint16_t port = 0;   // the URL's own, else the scheme's default (80, 443)

  // Scheme and port equal, host equal without regard to ASCII case.
  [[nodiscard]] bool same_as(const Origin& other) const;
};

// None when `url` is not an absolute URL with a host.
[[nodiscard]] std::optional<Origin> origin_of(std::string_view url);

}  // namespace wendral::network
