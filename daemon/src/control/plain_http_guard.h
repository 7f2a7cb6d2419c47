#pragma once
// Plain http carries the session's auth token, signature and cookies in
// clear, so a control-service transfer may use it only towards a loopback
// address (a control service or proxy on this host). libcurl asks before it
// opens each connection, with the address it is about to connect to, so a
// name that resolves elsewhere, a pinned address or a proxy are judged by
// where the bytes would actually go, and nothing is sent on a refusal.
//
// One thread at a time: the transfer's (the guard belongs to one handle).

#include <string>

#include <curl/curl.h>

#include "common/socket_address.h"

namespace wendral::network {

struct PlainHttpGuard {
  bool plain = false;    // set before each transfer: its URL's scheme is http
  bool refused = false;  // a connection of the current transfer was refused
  std::string address;   // the refused one's address

  // Before each transfer.
  void start(std::string_view url);
  // "plain http refused towards {address}: only https, or http to a loopback address"
  [[nodiscard]] std::string refusal() const;
};

// Whether plain http may go to this address: 127.0.0.0/8, ::1 or an IPv4-mapped 127/8.
[[nodiscard]] bool plain_http_allowed(const common::IpAddress& address);

// Sets the handle's socket-opening callback; `guard` must outlive its transfers.
[[nodiscard]] CURLcode install_plain_http_guard(CURL* curl, PlainHttpGuard* guard);

}  // namespace wendral::network
