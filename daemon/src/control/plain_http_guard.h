#pragma once
// Plain http carries the session's auth token, signature and cookies in
// clear, so a control-service transfer may use it only when the URL's own
// host is a loopback literal (127.0.0.0/8, ::1) or "localhost", and never
// through a proxy (a proxy on this host would still pass the bytes on in
// clear). Both are judged twice: the URL before the transfer (which also
// turns the environment's proxies off for it), and the address libcurl is
// about to connect to before each connection opens, so a "localhost" that
// resolves elsewhere is refused too. Nothing is sent on a refusal.
//
// One thread at a time: the transfer's (the guard belongs to one handle).

#include <string>

#include <curl/curl.h>

#include "common/socket_address.h"

namespace wendral::network {

struct PlainHttpGuard {
  bool plain = false;    // set before each transfer: its URL's scheme is http
  bool refused = false;  // the current transfer was refused
  std::string address;   // the refused host or address

  // Before each transfer on `curl`: judges the URL, and keeps the transfer
  // off proxies when it is plain http.
  [[nodiscard]] CURLcode start(CURL* curl, std::string_view url);
  // "plain http refused towards {address}: only https, or http to a loopback address"
  [[nodiscard]] std::string refusal() const;
};

// Whether plain http may go to this address: 127.0.0.0/8, ::1 or an IPv4-mapped 127/8.
[[nodiscard]] bool plain_http_allowed(const common::IpAddress& address);
// Whether a URL's host (as origin_of gives it) may take plain http: such an
// address as a literal (IPv6 in brackets), or "localhost" in any case.
[[nodiscard]] bool plain_http_host_allowed(std::string_view host);

// Sets the handle's socket-opening callback; `guard` must outlive its transfers.
[[nodiscard]] CURLcode install_plain_http_guard(CURL* curl, PlainHttpGuard* guard);

}  // namespace wendral::network
