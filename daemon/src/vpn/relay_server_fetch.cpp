/*
 * Turns the control service's relay server list into a session's relay_servers map.
 * fetch_relay_servers requests the list, checks each element and calls parse_relay_credentials for
 * its login; an element that fails a check is logged and skipped without spoiling the rest. A
 * failed request leaves the old map in place, while a reply empties it first.
 */
#include "daemon/src/vpn/relay_server_fetch.h"

#include "common/log.h"
#include "daemon/src/control/control_requests.h"

namespace wendral::vpn {
namespace log = common::log;
namespace {
constexpr std::string_view kTarget = "quillfern_libwendral::connection_relay";
}  // namespace

std::optional<Credentials> parse_relay_credentials(const nlohmann::json& element,
                                                   common::WallTime now) {
  // The pointer refers into `element`, so the values are copied into the result before the
  // function returns.
  const auto text = [&](const char* key) -> const std::string* {
    if (!element.is_object()) return nullptr;
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* username = text("username");
  if (username == nullptr) {
    log::error(kTarget, "No TURN server credentials username");
    return std::nullopt;
  }
  const std::string* password = text("password");
  if (password == nullptr) {
    log::error(kTarget, "No TURN server credentials password");
    return std::nullopt;
  }
  return Credentials{*username, *password, now + kCredentialsLifetime};
}

bool fetch_relay_servers(network::ClientSession& session, SessionVpnFields& fields) {
  log::trace(kTarget, "Fetching list of relay servers from control service");
  auto reply = network::get_json(session, kRelayServersPath);
  if (!reply) {
    log::error(kTarget, "Could not get json from uri {}: {}", kRelayServersPath,
               reply.error().debug());
    return false;
  }
  log::trace(kTarget, "Got response to relay servers list request");
  fields.relay_servers.clear();
  if (!reply->is_array() || reply->empty()) {
    log::error(kTarget, "No TURN servers are available from the control service");
    return false;
  }
  // One time for the whole reply gives each server the same valid_until.
  const common::WallTime now = session.clock->wall_now();
  for (const auto& element : *reply) {
    const auto address = element.is_object() ? element.find("address") : element.end();
    if (!element.is_object() || address == element.end() || !address->is_string()) {
      log::error(kTarget, "No TURN server address");
      continue;
    }
    const auto port = element.find("port");
    if (port == element.end() || !port->is_number_unsigned()) {
      log::error(kTarget, "No TURN server port");
      continue;
    }
    auto credentials = parse_relay_credentials(element, now);
    if (!credentials) continue;
    // Keeps the low 16 bits of the port, so 65616 becomes 80.
    StunOrTurnServer server{address->get<std::string>(),
                            static_cast<uint16_t>(port->get<uint64_t>() & 0xffff),
                            std::move(credentials)};
    // The key copies the address before try_emplace moves the server in; a repeated key leaves the
    // first entry as it was.
    fields.relay_servers.try_emplace({server.address, server.port}, std::move(server));
  }
  // True even if each element was skipped and the map is empty.
  return true;
}

}  // namespace wendral::vpn
