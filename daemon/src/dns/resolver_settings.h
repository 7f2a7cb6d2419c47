#pragma once
// What name resolution needs from outside: where the resolvers are (settings whose
// defaults are the production values, so tests and deployments can point them
// elsewhere), the clock and the random source, and the per-session state the
// operations read and change.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "common/clock.h"
#include "common/random.h"
#include "daemon/src/dns/dns_message.h"
#include "daemon/src/dns/doh_circuit_breaker.h"
#include "daemon/src/dns/name_cache.h"

namespace wendral::dns {

// One DNS-over-HTTPS resolver: the address connected to, and the name the TLS
// handshake sends and the server certificate must carry.
struct DohServer {
  Ipv4 address;
  uint16_t port = 443;
  std::string tls_name;
};

// A plain DNS server (UDP, and TCP for truncated replies).
struct NameServer {
  asio::ip::address address;
  uint16_t port = 53;
};

struct ResolverSettings {
  // The two public DoH resolvers, tried in this order. The log names the
  // secondary's operator, Cloudflare.
  DohServer primary_doh{Ipv4({8, 8, 8, 8}), 443, "dns.google"};
  DohServer secondary_doh{Ipv4({1, 1, 1, 1}), 443, "cloudflare-dns.com"};
  // One PEM file of extra trust anchors added to the built-in roots; empty: none.
  std::string extra_ca_file;
  // How long one DoH query may take in all (connect, TLS, request, reply).
  common::Millis doh_timeout{15'000};

  // The host's resolver configuration and static names.
  std::string resolv_conf_path{"/etc/resolv.conf"};
  std::string hosts_path{"/etc/hosts"};
  // Port of the name servers listed in the resolver configuration.
  uint16_t name_server_port = 53;
  // Used when the resolver configuration is missing, unreadable or lists no
  // name server.
  std::vector<NameServer> fallback_name_servers{
      {asio::ip::address(Ipv4({8, 8, 8, 8})), 53},
      {asio::ip::address(Ipv4({8, 8, 4, 4})), 53},
  };
};

// Passed to every resolution operation. All referents outlive the call.
struct ResolverContext {
  const ResolverSettings& settings;
  const common::Clock& clock;
  common::RandomSource& random;  // DNS message ids over UDP/TCP
};

// The name-resolution fields of a session record. Owned by the session; the
// thread that holds the session is the only one that touches them.
struct NameResolutionState {
  bool use_dns_over_https = true;
  DohCircuitBreaker doh_circuit_breaker;
  AddressPins address_pins = initial_address_pins();
  DnsCache dns_cache;
};

}  // namespace wendral::dns
