// Public address discovery (see stun_discovery.h): the query part of the tick
// and the read-back of what the tunnel learnt.

#include "daemon/src/vpn/stun_discovery.h"

#include <algorithm>

#include "common/log.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/device_operations.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

using common::SocketAddress;

// Reservoir sampling of `k` entries over `items` in order.
std::vector<SocketAddress> sample(const std::vector<SocketAddress>& items, size_t k,
                                  common::RandomSource& random) {
  std::vector<SocketAddress> chosen;
  for (size_t i = 0; i < items.size(); ++i) {
    // When k is at least the number of items, this branch takes them all: the result is the whole
    // list in its own order and no random number is drawn.
    if (i < k) {
      chosen.push_back(items[i]);
      continue;
    }
    // Item i enters with a chance of k in i + 1. With k = 1 and three items, the third displaces
    // the kept one a third of the time, which leaves each item the same chance overall.
    const uint32_t j = random.uniform(static_cast<uint32_t>(i + 1));
    if (j < k) chosen[j] = items[i];
  }
  return chosen;
}

bool holds_line_break(std::string_view text) {
  // The length is given because the set contains a NUL, at which a view made from the bare literal
  // would end.
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

std::string list_text(const std::vector<SocketAddress>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i].to_string();
  }
  return out + "]";
}

}  // namespace

std::vector<SocketAddress> choose_stun_servers(StunQueryState& state, const StunServerMap& servers,
                                               common::RandomSource& random) {
  std::vector<SocketAddress> all;
  for (const auto& [address, credentials] : servers) all.push_back(address);
  const size_t n = all.size();
  if (state.ask_all) {
    // ask_all is tested first; an ask_three raised at the same time stays set and is served by a
    // later query.
    state.ask_all = false;
    if (n == 0) {
      common::log::warn(kStunTarget, "Selection size < 1, returning empty list");
      return {};
    }
    // A lone server goes on to the single choice below instead of being sampled as a group.
    if (n > 1) {
      state.recent.clear();
      return sample(all, n, random);
    }
  } else if (state.ask_three) {
    state.ask_three = false;
    if (n == 0) {
      common::log::warn(kStunTarget, "No resolved STUN/TURN servers available, returning empty list");
      return {};
    }
    // A group query starts the rotation afresh, so the next single choice may pick any server.
    state.recent.clear();
    return sample(all, std::min<size_t>(3, n), random);
  } else if (n == 0) {
    common::log::warn(kStunTarget, "No resolved STUN/TURN servers available, returning empty list");
    return {};
  }
  // Single choice among the servers not asked on the last queries.
  std::vector<SocketAddress> candidates;
  for (const auto& a : all) {
    if (std::find(state.recent.begin(), state.recent.end(), a) == state.recent.end()) {
      candidates.push_back(a);
    }
  }
  std::vector<SocketAddress> picked = sample(candidates, 1, random);
  // Dropping the oldest entry before adding the pick keeps the list at two at most. With servers
  // A, B and C and recent {A, B}, the pick is C and recent becomes {B, C}, so A is next.
  if (state.recent.size() >= 2) state.recent.erase(state.recent.begin());
  if (!picked.empty()) state.recent.push_back(picked.front());
  return picked;
}

std::string stun_request_body(const std::vector<SocketAddress>& chosen,
                              const StunServerMap& servers) {
  std::string body;
  for (const auto& address : chosen) {
    const auto it = servers.find(address);
    if (it == servers.end()) continue;
    const Credentials& c = it->second;
    // The body is made of key=value lines, so a line break inside a credential would end its value
    // early and start a line of its own.
    if (holds_line_break(c.username) || holds_line_break(c.password)) {
      common::log::error(kVpnTarget,
                         "STUN server {} left out: its credentials hold a line break or NUL",
                         address.to_string());
      continue;
    }
    body += "stun_creds_username=" + c.username + "\n";
    body += "stun_creds_password=" + c.password + "\n";
    body += "stun_request=" + address.to_string() + "\n";
  }
  // Empty when no chosen server could be written; discover_public_address then sends nothing for
  // it.
  return body;
}

std::optional<SocketAddress> read_back_public_address(std::string_view status,
                                                      const std::optional<SocketAddress>& last,
                                                      uint16_t listen_port, bool relay_required) {
  const std::string ip = get_status_value(status, "public_ip=");
  if (ip.empty()) return std::nullopt;
  uint16_t port = 0;
  // The port comes from the first source that has one: the reported public port, the last known
  // port, the status's listen port, then the caller's. A reported port of 0 skips the last known
  // one and goes straight to the listen ports.
  if (auto p = strings::parse_u16(get_status_value(status, "public_port="))) {
    port = *p;
  } else if (last) {
    port = last->port();
  }
  if (port == 0) port = strings::parse_u16(get_status_value(status, "listen_port=")).value_or(listen_port);
  const std::string text = fmt::format("{}:{}", ip, port);
  const auto address = SocketAddress::parse(text);
  if (!address) {
    common::log::error(kVpnTarget,
                       "Cannot parse public ip address {}, will not send it to server: invalid "
                       "socket address syntax",
                       text);
    return std::nullopt;
  }
  // With relay_required a new port alone is no change: the same IP moving from port 4000 to 4001
  // is reported only when no relay is required.
  if (last && last->ip() == address->ip() &&
      (last->port() == address->port() || relay_required)) {
    return std::nullopt;
  }
  common::log::info(kVpnTarget, "Detected public IP change from {} to {}",
                    last ? last->to_string() : std::string("None"), address->to_string());
  return address;
}

bool is_local_development_server(std::string_view url) {
  const auto origin = network::origin_of(url);
  if (!origin) return false;
  // Scheme, port and host must all match, so https or another port on the same machine still takes
  // the normal STUN path.
  return origin->scheme == "http" && origin->port == 8000 &&
         (origin->host == "127.0.0.1" || origin->host == "localhost" || origin->host == "[::1]");
}

void VPN::discover_public_address(const SessionRef& session, TickPass& pass) {
  StunQueryState& stun = session.fields.stun;
  const common::WallTime now = env_.clock->wall_now();
  if (now < stun.due) return;
  const std::optional<std::string> mode =
      env_.read_env ? env_.read_env("WENDRAL_STUN") : std::nullopt;
  if (mode) {
    // A value that is no socket address, such as "local", falls through to the checks below.
    if (auto fixed = SocketAddress::parse(*mode)) {
      if (!fixed->ip().is_v4()) {
        common::log::error(kVpnTarget, "WENDRAL_STUN {} is not an IPv4 address, ignored", *mode);
        return;
      }
      (void)set_public_ip(device_client, *fixed);  // repeats on every tick
      return;
    }
  }
  if ((mode && *mode == "local") || is_local_development_server(session.client.vpn_server)) {
    // No STUN server is asked here: the local address with the listen port is set as the public
    // one. stun.due stays as it is, so the next tick does this again.
    const SocketAddress local(pass.local_ipv4, listen_port);
    common::log::debug(kVpnTarget, "Set public IP to {}", local.to_string());
    (void)set_public_ip(device_client, local);
    return;
  }
  // Resolved again for each query, so a changed list or DNS answer takes effect here.
  // update_routes reads the same map to keep these servers out of the exit routes.
  session.fields.stun_relay_servers =
      resolve_turn_servers(session.client, session.fields.relay_servers);
  const StunServerMap& servers = session.fields.stun_relay_servers;
  const auto chosen = choose_stun_servers(stun, servers, *env_.random);
  common::log::debug(kVpnTarget, "Check for public ip changes, asking {}", list_text(chosen));
  // One command per server: a request that cannot leave fails its own
  // command, which ends that command's lines, and must not keep the other
  // server from being asked.
  bool asked = false;
  bool reached = false;
  for (const auto& address : chosen) {
    const std::string body = stun_request_body({address}, servers);
    if (body.empty()) continue;
    asked = true;
    // wg_send stands left of the || so that it runs for each server; the other way round, the
    // first success would stop the remaining sends.
    reached = static_cast<bool>(wg_send(device_client, "set=1", body)) || reached;
  }
  // One request that got out, or having nothing to ask, starts the wait for the next query. If all
  // sends failed, due stays in the past and the next tick tries again.
  if (reached || !asked) stun.due = now + kStunQueryInterval;
}

void VPN::read_back_public_address(const SessionRef& session, TickPass& pass) {
  auto changed = vpn::read_back_public_address(pass.status, last_public_address, listen_port,
                                               relay_required);
  if (!changed) return;
  session.client.http_client.reset();  // the next request builds a new one
  // The change is handed on through pass. last_public_address is not updated here, and while it
  // keeps its old value the same change is found again.
  pass.public_address_changed = true;
  pass.new_public_address = *changed;
}

}  // namespace wendral::vpn
