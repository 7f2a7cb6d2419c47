#include "daemon/src/control/connection.h"

#include <map>
#include <string>
#include <utility>

#include "common/log.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/dns/doh.h"
#include "daemon/src/dns/name_cache.h"
#include "daemon/src/dns/system_dns_fallback.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::network {
namespace {

constexpr size_t kMaxIpv4TextLength = 15;  // "255.255.255.255"

// True when the session's client may have to go because the host's address may
// have changed; looks the host up on the way.
bool address_may_have_changed(ClientSession& session, const std::string& host) {
  auto& state = session.name_resolution;
  const auto ctx = session.resolver_context();
  if (!state.dns_cache.contains(host)) {
    if (!dns::doh_resolve(state, host, ctx)) {
      (void)fallback_to_system_dns(state, host, "connection freshness check", ctx);
    }
    return true;
  }
  if (dns::doh_resolve(state, host, ctx)) return true;
  return fallback_to_system_dns(state, host, "IP change check", ctx);
}

using ChosenAddresses = std::map<std::string, dns::Ipv4, std::less<>>;

// A name's last pinned address counts.
ChosenAddresses pinned_choice(const dns::NameResolutionState& state) {
  ChosenAddresses chosen;
  for (const auto& [host, addresses] : state.address_pins) {
    for (const auto& address : addresses) chosen.insert_or_assign(host, address);
  }
  return chosen;
}

std::vector<AddressOverride> as_overrides(ChosenAddresses chosen, uint16_t port) {
  std::vector<AddressOverride> out;
  out.reserve(chosen.size());
  for (auto& [host, address] : chosen) out.push_back({host, port, address});
  return out;
}

}  // namespace

std::vector<AddressOverride> pin_overrides(const dns::NameResolutionState& state, uint16_t port) {
  return as_overrides(pinned_choice(state), port);
}

std::vector<AddressOverride> address_overrides(const dns::NameResolutionState& state,
                                               uint16_t port) {
  ChosenAddresses chosen = pinned_choice(state);
  for (const auto& [host, entry] : state.dns_cache) {
    const auto answers = dns::ipv4_answers(entry.reply);
    if (!answers.empty()) chosen.insert_or_assign(host, answers.front());
  }
  return as_overrides(std::move(chosen), port);
}

std::vector<AddressOverride> client_overrides(const dns::NameResolutionState& state,
                                              uint16_t port) {
  // Pins reach the client whether or not DoH is on: a pinned name must never
  // go to the system resolver (WENDRAL_RESOLVE names a server the host's DNS
  // may not know). Cached replies come from DoH and count only with it on.
  return state.use_dns_over_https ? address_overrides(state, port) : pin_overrides(state, port);
}

void ensure_connection(ClientSession& session, std::string_view url) {
  const auto origin = origin_of(url);
  if (!origin) return;  // callers resolve the URL first; nothing to connect to
  const std::string& host = origin->host;
  auto& state = session.name_resolution;
  const bool literal =
      host.size() <= kMaxIpv4TextLength && dns::parse_ipv4_literal(host).has_value();
  if (!literal && !state.address_pins.contains(host) && state.use_dns_over_https &&
      address_may_have_changed(session, host)) {
    session.http_client.reset();
  }
  if (session.http_client) return;

  auto client = HttpClient::open(session.http_settings, session.resolver_settings.extra_ca_file,
                                 client_overrides(state, origin->port));
  if (!client) {
    common::log::error(kNetworkTarget, "Failed to create VPN server connection: {}",
                       client.error().message);
    return;
  }
  session.http_client = std::move(*client);
}

}  // namespace wendral::network
