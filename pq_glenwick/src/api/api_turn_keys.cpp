// The TURN and STUN keys of the set command. Both run under the exclusive
// device lock of the command.
//
// enable_turn=true stops the current TURN-side transport, builds a relayed
// one from the allocation in turn_admin (when there is one), installs it with
// its handler and heartbeat threads and makes every peer look for its path
// afresh. enable_turn=false stops the TURN side and leaves an empty record.
// A thread that cannot be started stops the TURN side as "false" does and
// ends the command with 22: a half-switched relay (a transport nobody reads,
// or no heartbeat) would look healthy while it is not.

#include "pq_glenwick/src/api/api_turn_keys.h"

#include "common/log.h"
#include "pq_glenwick/src/api/api_set.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/stun_requests.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"

namespace glenwick::device::api {
namespace {

// Raises the TURN-side exit flag and takes the transport out of its slot.
std::shared_ptr<UDPSocket> take_turn_side(Device& device) {
  if (const auto& flag = device.turn_socket_exit()) flag->store(true);
  auto taken = device.turn_socket();
  device.set_turn_socket(nullptr);
  return taken;
}

// "false": the transport goes to a close thread; the slot gets an empty record.
std::optional<int32_t> turn_off(Device& device, ApiHost& host) {
  std::optional<int32_t> outcome;
  if (auto taken = take_turn_side(device)) {
    if (auto started = host.start_turn_close(taken); !started) {
      // The close then happens here, under the device lock: slower, but done.
      common::log::error(kApiTarget, "enable_turn: {}", started.error().to_string());
      taken->stop();
    }
  }
  device.set_turn_admin(std::make_shared<TurnAdmin>(TurnRelay::make()));
  return outcome;
}

// Every peer probes its paths again and forgets its return address.
void restart_probes(const Device& device) {
  auto walk = device.update_lock().lock();
  auto peers = device.peers().read();
  const common::WallTime now = device.clock().wall_now();
  for (const auto& [key, peer] : *peers) {
    auto p = peer->read();
    auto endpoint = p->endpoint.write();
    noise::PeerAddressInfo& info = endpoint->addressinfo;
    common::log::debug(kDeviceTarget, "fv2: relay config changed, triggering new echo probe");
    noise::fallback_connectivity::trigger_probe(info, now);
    common::log::debug(noise::fallback_connectivity::kLogTarget, "fv2: reset return address");
    info.return_address.reset();
    info.return_path = noise::PathType::None;
    info.last_return_update.reset();
  }
}

std::optional<int32_t> turn_on(Device& device, ApiHost& host) {
  if (auto taken = take_turn_side(device)) taken->stop();
  const auto admin = device.turn_admin();
  if (!admin) return std::nullopt;

  std::shared_ptr<RelayTransport> transport;
  common::SocketAddress relayed;
  {
    auto holder = admin->write();
    auto record = (*holder)->write();
    if (!record->client || !record->relay_conn || !record->relayed_addr) {
      common::log::error(kDeviceTarget, "Client not set!");
      return std::nullopt;
    }
    relayed = *record->relayed_addr;
    TurnAllocation allocation;
    allocation.runtime = std::move(record->runtime);
    allocation.client = std::move(record->client);
    record->runtime.reset();
    record->client.reset();
    allocation.relay_conn = record->relay_conn;
    allocation.relayed_addr = relayed;
    transport = std::make_shared<RelayTransport>(std::move(allocation));
  }

  device.set_turn_socket(transport);
  device.set_relayed_address(relayed.ip(), relayed.port());
  common::log::debug(kDeviceTarget, "Relay address is now set to {}:{}", relayed.ip(),
                     relayed.port());

  auto exit_flag = host.start_turn_handler(transport);
  if (exit_flag) {
    device.set_turn_socket_exit(*exit_flag);
    *device.relay_heartbeat_failing().write() = false;
    *device.turn_last_seen().write() = device.clock().wall_now();
  }
  if (!exit_flag || !host.start_turn_heartbeat(*exit_flag, transport)) {
    common::log::error(kApiTarget, "enable_turn: failed to spawn thread");
    (void)turn_off(device, host);
    return kInvalid;
  }
  device.set_turn_listen_port(relayed.port());
  restart_probes(device);
  return std::nullopt;
}

}  // namespace

std::optional<int32_t> enable_turn(Device& device, ApiHost& host, bool on) {
  return on ? turn_on(device, host) : turn_off(device, host);
}

std::optional<int32_t> stun_creds_username(StunCredentials& credentials, std::string_view value) {
  if (value.empty()) {
    common::log::error(kApiTarget, "stun_creds_username: user empty");
    return kInvalid;
  }
  credentials.username = std::string(value);
  return std::nullopt;
}

std::optional<int32_t> stun_creds_password(StunCredentials& credentials, std::string_view value) {
  if (!credentials.username) {
    common::log::error(kApiTarget, "stun_creds_password: Must set stun_creds_user before password");
    return kInvalid;
  }
  if (value.empty()) {
    common::log::error(kApiTarget, "stun_creds_password: pass empty");
    return kInvalid;
  }
  credentials.password = std::string(value);
  return std::nullopt;
}

std::optional<int32_t> stun_request(Device& device, ApiHost& /*host*/,
                                    StunCredentials& credentials,
                                    const common::SocketAddress& server) {
  const bool have = credentials.username && !credentials.username->empty() &&
                    credentials.password && !credentials.password->empty();
  if (!have) {
    common::log::error(kApiTarget,
                       "stun_request: Must set stun_creds_user and stun_creds_pass before request");
    return kInvalid;
  }
  const auto& udp4 = device.udp4();
  if (!udp4) {
    common::log::error(kApiTarget, "stun_request: Network socket not yet available");
    return std::nullopt;
  }
  if (udp4->kind() == UDPSocket::Kind::Relayed) {
    credentials = {};
    return std::nullopt;
  }
  bool sent = false;
  {
    // stun_request_info_ before the STUN tables, as on the receive path.
    auto info = device.stun_request_info().write();
    device.stun().stun_server_responses.write()->try_emplace(server);
    device.record_stun_request();
    const std::vector<uint8_t> nonce = info->nonce_for(server);
    sent = device.send_stamped_stun_request(server, [&] {
      return build_and_send_stun_request(server, udp4, nonce, *info, *credentials.username,
                                         *credentials.password);
    });
  }
  if (!sent) {
    // A request that did not go out is a failed line, as a socket that
    // refuses its mark or port is: the caller must not wait for its reply.
    common::log::error(kApiTarget, "Failed to send STUN request");
    return kIoError;
  }
  credentials = {};
  return std::nullopt;
}

}  // namespace glenwick::device::api
