/*
 * Uses libcurl's URL parser both to resolve request paths against a server URL and to reduce a URL
 * to a comparable origin. build_url and origin_of each parse their text into a fresh handle that
 * lives for one call, so calls share no state. Components come back through one helper that turns
 * libcurl's buffer into an owned string.
 */
#include "daemon/src/control/server_url.h"

#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "daemon/src/control/header_map.h"

namespace wendral::network {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  // The text belongs to libcurl's allocator, so it goes back through curl_free once copied.
  curl_free(text);
  return out;
}

UrlHandle parse_absolute(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

}  // namespace

ExResult<std::string> build_url(std::string_view server_url, std::string_view path) {
  UrlHandle url = parse_absolute(server_url);
  if (!url) return ex(ExceptionType::UrlParseError, "Invalid VPN server URL");
  // Setting a relative reference on a parsed URL resolves it (RFC 3986 section
  // 5.2); blanks become %20 in the path and "+" in the query.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(path).c_str(), 0) != CURLUE_OK) {
    return ex(ExceptionType::UrlParseError, "Invalid VPN server URI");
  }
  auto text = part(url.get(), CURLUPART_URL);
  if (!text) return ex(ExceptionType::UrlParseError, "Invalid VPN server URI");
  return std::move(*text);
}

bool Origin::same_as(const Origin& other) const {
  return scheme == other.scheme && port == other.port && ascii_iequals(host, other.host);
}

std::optional<Origin> origin_of(std::string_view text) {
  UrlHandle url = parse_absolute(text);
  if (!url) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  auto port_text = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port_text) return std::nullopt;
  uint16_t port = 0;
  const char* end = port_text->data() + port_text->size();
  if (std::from_chars(port_text->data(), end, port).ptr != end) return std::nullopt;
  return Origin{ascii_lower(*scheme), std::move(*host), port};
}

}  // namespace wendral::network
