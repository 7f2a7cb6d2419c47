// The relay manager's state Allocating: the TURN allocation on the chosen
// relay server, made in the device's TURN relay record, then the device told
// to send through the relay.
#include "common/log.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/relay_manager.h"
#include "daemon/src/vpn/vpn.h"
#include "pq_glenwick/src/device/device_error.h"

namespace wendral::vpn {
namespace log = common::log;

bool turn_allocate(RelayContext& ctx) {
  if (!relay_wanted(ctx.vpn.relay_protocol)) {
    stop_connection_relay(ctx.relays, ctx.handle, "Relay not required", ctx.clock);
    return false;
  }
  if (relay_backoff_active(ctx.relays, ctx.handle, ctx.clock)) return false;
  std::optional<Credentials> credentials;
  std::optional<common::SocketAddress> server;
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
    credentials = relay.credentials;
    server = relay.server_address;
  });
  if (!credentials || !server) return false;

  const common::Status allocated =
      ctx.vpn.device ? ctx.vpn.device->turn_allocate(*server, credentials->username,
                                                     credentials->password)
                     : common::Status(common::fail("Turn admin not set"));
  if (!allocated) {
    log::error(kRelayTarget, "Auth error, e={}",
               glenwick::device::DeviceError::set_sock_opt(allocated.error().message).to_string());
    bool failed_before = false;
    ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
      failed_before = relay.allocation_failed;
      relay.allocation_failed = true;
      if (failed_before) relay.last_failed_server = relay.server_address;
    });
    if (failed_before) {
      stop_connection_relay(ctx.relays, ctx.handle, "TURN allocation failed", ctx.clock);
    }
    return false;
  }

  auto reply = wg_send(ctx.vpn.device_client, "set=1", "enable_turn=true");
  if (reply && get_status_value(*reply, "errno") == "0") {
    // The device clears its heartbeat flag when it switches a relay on; the
    // copy read before this step belongs to the relay just replaced and must
    // not stop the new one in Running.
    ctx.vpn.relay_heartbeat_failing = false;
    ctx.relays.with_relay(ctx.handle, [](ConnectionRelay& relay) {
      relay.allocation_failed = false;
      relay.status = RelayStatus::DistributingDetails;
    });
    reset_relay_backoff(ctx.relays, ctx.handle, ctx.clock);
    return true;
  }
  log::error(kRelayTarget, "Socket init failed, allocate issue?");
  increase_relay_backoff(ctx.relays, ctx.handle, "handle_allocating", ctx.clock);
  return false;
}

}  // namespace wendral::vpn
