/*
 * Keeps a session's relay server list current, paces its refreshes and picks servers from it.
 * fetch_relay_servers requests the list, read_relay_server_list checks it and stores each server
 * under its address text and port, and relay_server_for looks up a chosen candidate under the same
 * key. choose_relay_candidate works from the recommendations and the last failed server, a mark
 * that a fetch clears once a reply arrives.
 */
#include "daemon/src/vpn/relay_server_list.h"

#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/control/control_requests.h"

namespace wendral::vpn {

// After a success the full period applies. Failures then count up in retry steps: with period P
// and step S, a failure at P gives S, the next 2S, and so on until the interval reaches or passes
// P, when it starts again at S.
common::Millis next_relay_fetch_interval(common::Millis previous, bool fetched) {
  if (fetched) return kRelayFetchPeriod;
  if (previous < kRelayFetchPeriod) return previous + kRelayFetchRetryStep;
  return kRelayFetchRetryStep;
}

std::optional<Credentials> parse_relay_credentials(const nlohmann::json& value,
                                                   const common::Clock& clock) {
  const auto text = [&](const char* key) -> const std::string* {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const std::string* username = text("username");
  if (!username) {
    common::log::error(kRelayTarget, "No TURN server credentials username");
    return std::nullopt;
  }
  const std::string* password = text("password");
  if (!password) {
    common::log::error(kRelayTarget, "No TURN server credentials password");
    return std::nullopt;
  }
  return Credentials{*username, *password, clock.wall_now() + kCredentialsLifetime};
}

// None means the reply itself was unusable; a map, which may be empty, means it was a non-empty
// array whose bad elements were skipped.
std::optional<RelayServerMap> read_relay_server_list(const nlohmann::json& reply,
                                                     const common::Clock& clock) {
  if (!reply.is_array() || reply.empty()) {
    common::log::error(kRelayTarget, "No TURN servers are available from the control service");
    return std::nullopt;
  }
  RelayServerMap servers;
  for (const auto& element : reply) {
    const auto address = element.is_object() ? element.find("address") : element.end();
    if (!element.is_object() || address == element.end() || !address->is_string()) {
      common::log::error(kRelayTarget, "No TURN server address");
      continue;
    }
    const auto port = element.find("port");
    // A JSON integer that is not negative: nlohmann keeps those as unsigned
    // (non-negative literals) or as a signed value of zero and above.
    const bool port_ok = port != element.end() &&
                         (port->is_number_unsigned() ||
                          (port->is_number_integer() && port->get<int64_t>() >= 0));
    if (!port_ok) {
      common::log::error(kRelayTarget, "No TURN server port");
      continue;
    }
    // Values above 65535 wrap: 70000 becomes 4464.
    const auto port_value = static_cast<uint16_t>(port->get<uint64_t>() & 0xFFFFu);
    auto credentials = parse_relay_credentials(element, clock);
    if (!credentials) continue;
    const std::string& text = address->get_ref<const std::string&>();
    servers.try_emplace({text, port_value},
                        StunOrTurnServer{text, port_value, std::move(credentials)});
  }
  return servers;
}

bool fetch_relay_servers(const SessionRef& session, RelayTable& relays, uint16_t handle,
                         const common::Clock& clock) {
  common::log::trace(kRelayTarget, "Fetching list of relay servers from control service");
  auto reply = network::get_json(session.client, kRelayListPath);
  if (!reply) {
    common::log::error(kRelayTarget, "Could not get json from uri {}: {}", kRelayListPath,
                       reply.error().debug());
    return false;
  }
  common::log::trace(kRelayTarget, "Got response to relay servers list request");
  // Cleared before the reply is checked, so an unusable reply leaves an empty list rather than the
  // old one.
  session.fields.relay_servers.clear();
  // Makes the failed server eligible again. Callers that want a mark to last must set it after
  // this call.
  relays.with_relay(handle, [](ConnectionRelay& relay) { relay.last_failed_server.reset(); });
  auto servers = read_relay_server_list(*reply, clock);
  if (!servers) return false;
  session.fields.relay_servers = std::move(*servers);
  return true;
}

// Looks no further than the second entry. With [A, B, C] and A failed last it gives B; with [A]
// alone it gives none, and with B failed last it still gives A.
std::optional<common::SocketAddress> choose_relay_candidate(
    const std::vector<common::SocketAddress>& recommended,
    const std::optional<common::SocketAddress>& last_failed) {
  if (recommended.empty()) return std::nullopt;
  if (last_failed && *last_failed == recommended[0]) {
    if (recommended.size() < 2) return std::nullopt;
    return recommended[1];
  }
  return recommended[0];
}

StunOrTurnServer relay_server_for(const common::SocketAddress& candidate,
                                  const RelayServerMap& relay_servers) {
  std::string text = candidate.ip().to_string();
  // The match is on the address as text, so an entry listed under a host name is not found by its
  // IP.
  if (const auto it = relay_servers.find({text, candidate.port()}); it != relay_servers.end()) {
    return it->second;
  }
  // No credentials is a valid result: handle_requestingcredentials can still request them.
  return StunOrTurnServer{std::move(text), candidate.port(), std::nullopt};
}

// The password is replaced by a fixed text, which keeps it out of log lines built from this.
std::string debug_text(const Credentials& credentials) {
  return fmt::format("Credentials {{ username: {:?}, password: \"<redacted>\", valid_until: {} }}",
                     credentials.username, credentials.valid_until.count());
}

std::string debug_text(const StunOrTurnServer& server) {
  return fmt::format("StunOrTurnServer {{ address: {:?}, port: {}, credentials: {} }}",
                     server.address, server.port,
                     server.credentials ? "Some(" + debug_text(*server.credentials) + ")"
                                        : std::string("None"));
}

}  // namespace wendral::vpn
