/*
 * Decides whether a libcurl transfer may run over plain http, first from its URL and then from
 * each address about to be connected. `start` sets the state for one transfer, the socket callback
 * reads and updates it through the pointer installed on the handle, and `refusal` words the
 * outcome afterwards. Https transfers pass the callback without an address check.
 */
#include "daemon/src/control/plain_http_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "daemon/src/control/server_url.h"
#include "pq_glenwick/src/device_unix/system_address.h"

namespace wendral::network {
namespace {

curl_socket_t open_guarded_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* guard = static_cast<PlainHttpGuard*>(user);
  if (guard->refused) return CURL_SOCKET_BAD;  // the URL was refused already
  if (guard->plain) {
    sockaddr_storage storage{};
    // The length comes from libcurl, so the copy is capped at the size of the local storage.
    const size_t length = std::min<size_t>(address->addrlen, sizeof storage);
    std::memcpy(&storage, &address->addr, length);
    // Other families are refused without being converted, and the message then shows the family
    // number.
    const bool known = address->family == AF_INET || address->family == AF_INET6;
    const common::SocketAddress to =
        known ? glenwick::device_unix::from_system(storage) : common::SocketAddress();
    if (!known || !plain_http_allowed(to.ip())) {
      guard->refused = true;
      guard->address = known ? to.ip().to_string() : fmt::format("family {}", address->family);
      return CURL_SOCKET_BAD;
    }
  }
  // With this callback installed libcurl opens no socket itself, so the allowed case must create
  // one. SOCK_CLOEXEC keeps it out of programs the process later executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

CURLcode PlainHttpGuard::start(CURL* curl, std::string_view url) {
  const auto origin = origin_of(url);
  // A URL that cannot be read counts as plain, and is then refused because it has no host to
  // judge.
  plain = !origin || origin->scheme != "https";
  refused = plain && (!origin || !plain_http_host_allowed(origin->host));
  address = refused ? (origin ? origin->host : std::string("an unreadable URL")) : std::string();
  // "*": no proxy for any host; null: the environment's proxies again.
  return curl_easy_setopt(curl, CURLOPT_NOPROXY, plain ? "*" : nullptr);
}

std::string PlainHttpGuard::refusal() const {
  return fmt::format("plain http refused towards {}: only https, or http to a loopback address",
                     address);
}

bool plain_http_allowed(const common::IpAddress& address) { return address.is_loopback(); }

bool plain_http_host_allowed(std::string_view host) { return common::is_loopback_host(host); }

// The callback dereferences `guard` on each call, so it must not be null.
CURLcode install_plain_http_guard(CURL* curl, PlainHttpGuard* guard) {
  const CURLcode set = curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket);
  if (set != CURLE_OK) return set;
  return curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, guard);
}

}  // namespace wendral::network
