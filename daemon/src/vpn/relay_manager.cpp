// The relay manager's step loop and the states that publish, watch and switch
// off the relay: Initialising, Stopped, DistributingDetails, Running and
// Stopping; the relayed address and its publication.
#include "daemon/src/vpn/relay_manager.h"

#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/relay_address.h"
#include "daemon/src/vpn/relay_server_list.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace log = common::log;

namespace {

void set_status(RelayContext& ctx, RelayStatus status) {
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) { relay.status = status; });
}

bool backoff_holds(RelayContext& ctx) {
  return relay_backoff_active(ctx.relays, ctx.handle, ctx.clock);
}

std::string optional_debug(const std::optional<common::SocketAddress>& address) {
  return address ? fmt::format("Some({})", *address) : std::string("None");
}

RelayStepEnd run_handler(RelayContext& ctx, RelayStatus status) {
  switch (status) {
    case RelayStatus::Initialising: return handle_initialising(ctx);
    case RelayStatus::Stopped: return handle_stopped(ctx);
    case RelayStatus::Starting: return handle_starting(ctx);
    case RelayStatus::RequestingCredentials: return handle_requestingcredentials(ctx);
    // A successful allocation runs the next handler in the same step with the back-off left as it
    // is; false ends the step.
    case RelayStatus::Allocating: return turn_allocate(ctx) ? RelayStepEnd::Again : RelayStepEnd::End;
    case RelayStatus::DistributingDetails: return handle_distributingdetails(ctx);
    case RelayStatus::Running: return handle_running(ctx);
    case RelayStatus::Stopping: return handle_stopping(ctx);
  }
  return RelayStepEnd::End;
}

}  // namespace

std::string_view to_string(RelayStatus status) {
  switch (status) {
    case RelayStatus::Initialising: return "Initialising";
    case RelayStatus::Stopped: return "Stopped";
    case RelayStatus::Starting: return "Starting";
    case RelayStatus::RequestingCredentials: return "RequestingCredentials";
    case RelayStatus::Allocating: return "Allocating";
    case RelayStatus::DistributingDetails: return "DistributingDetails";
    case RelayStatus::Running: return "Running";
    case RelayStatus::Stopping: return "Stopping";
  }
  return "Unknown";
}

// The match is exact: "none", an empty string and "UDP" all mean not wanted.
bool relay_wanted(std::string_view relay_protocol) {
  return relay_protocol == "udp" || relay_protocol == "auto";
}

void note_relay_fetch(RelayContext& ctx, bool fetched) {
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
    // The new interval is worked out from the old one, so repeated failures move through the retry
    // delays. It must be stored before the due time is computed from it.
    relay.server_fetch_interval = next_relay_fetch_interval(relay.server_fetch_interval, fetched);
    relay.next_server_fetch = ctx.clock.wall_now() + relay.server_fetch_interval;
  });
}

// Creates the session's record if it is missing, then runs handlers until one ends the step. From
// Initialising to Running takes seven handlers when nothing fails, within the limit of
// kMaxRelayHandlers, so a relay can come up in one step. Without a relay table nothing happens and
// last_relay_step is not touched.
void ConnectionRelay::step(const SessionRef& session, VPN& vpn) {
  RelayTable* relays = vpn.environment().relays;
  if (relays == nullptr) return;
  RelayContext ctx{session, vpn, *relays, session.client.handle, *vpn.environment().clock};
  const bool slot_ok = ctx.relays.with_slot(ctx.handle, [&](std::unique_ptr<ConnectionRelay>& slot) {
    if (!slot) slot = std::make_unique<ConnectionRelay>(ctx.clock.wall_now());
  });
  for (int run = 0; slot_ok && run < kMaxRelayHandlers; ++run) {
    std::optional<RelayStatus> status;
    bool fetch_due = false;
    ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
      status = relay.status;
      // A due fetch is not looked at on a pass that logs a status change; it is noticed on a later
      // pass that finds the status unchanged.
      if (relay.status != relay.last_logged_status) {
        log::debug(kRelayTarget, "Relay status moved to {}", to_string(relay.status));
        relay.last_logged_status = relay.status;
      } else if (ctx.clock.wall_now() >= relay.next_server_fetch) {
        log::trace(kRelayTarget, "Must fetch relay servers - fetch interval expired {}",
                   relay.next_server_fetch.count());
        fetch_due = true;
      }
    });
    if (!status) break;  // the entry is gone; its Error line is logged
    // The callback above just sets the flag, because a request must not run under the table lock.
    // The fetch leaves the status alone, so the value read above still holds for the handler.
    if (fetch_due) {
      log::debug(kRelayTarget, "Doing periodic TURN server fetch");
      note_relay_fetch(ctx, fetch_relay_servers(session, ctx.relays, ctx.handle, ctx.clock));
    }
    const RelayStepEnd end = run_handler(ctx, *status);
    if (end == RelayStepEnd::End) break;
    // Cleared before the next handler runs, since several handlers end at once while a back-off is
    // active. Again skips this and leaves the back-off in force.
    if (end == RelayStepEnd::ClearAndAgain) reset_relay_backoff(ctx.relays, ctx.handle, ctx.clock);
  }
  vpn.last_relay_step = ctx.clock.wall_now();
}

// With protocol "none" the control service is told the device's relay address, or its absence,
// before the record may move to Stopped; a failed request keeps it in Initialising. Other
// protocols skip the request, even one such as "tcp" that relay_wanted also rejects.
RelayStepEnd handle_initialising(RelayContext& ctx) {
  if (ctx.vpn.relay_protocol != "none") {
    set_status(ctx, RelayStatus::Stopped);
    return RelayStepEnd::Again;
  }
  if (!send_relay_address(ctx.session, ctx.vpn)) {
    increase_relay_backoff(ctx.relays, ctx.handle, "handle_initialising", ctx.clock);
    return RelayStepEnd::End;
  }
  set_status(ctx, RelayStatus::Stopped);
  return RelayStepEnd::ClearAndAgain;
}

// Waits here without logging while no relay is wanted. Clearing the back-off on the way out lets
// handle_starting act in the same step.
RelayStepEnd handle_stopped(RelayContext& ctx) {
  if (!relay_wanted(ctx.vpn.relay_protocol)) return RelayStepEnd::End;
  set_status(ctx, RelayStatus::Starting);
  return RelayStepEnd::ClearAndAgain;
}

RelayStepEnd handle_distributingdetails(RelayContext& ctx) {
  if (!relay_wanted(ctx.vpn.relay_protocol)) {
    stop_connection_relay(ctx.relays, ctx.handle, "Relay not required", ctx.clock);
    return RelayStepEnd::End;
  }
  if (backoff_holds(ctx)) return RelayStepEnd::End;
  // This is the address recorded as distributed, while send_relay_address reads it again. If the
  // device moves to another address in between, handle_running finds the mismatch and publishes
  // once more.
  const std::optional<common::SocketAddress> relayed = get_relayed_address(ctx.vpn);
  auto sent = send_relay_address(ctx.session, ctx.vpn);
  if (!sent) {
    log::error(kRelayTarget, "Could not communicate connection relay details {} to uri {}: {}",
               optional_debug(relayed), kRelayAddressPath, sent.error().debug());
    // Back to Allocating, so the allocation runs again before the next attempt to publish.
    set_status(ctx, RelayStatus::Allocating);
    increase_relay_backoff(ctx.relays, ctx.handle, "handle_distributingdetails", ctx.clock);
    return RelayStepEnd::End;
  }
  ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
    // Without a relayed address the send was a withdrawal, so the record goes to Stopped rather
    // than Running.
    if (relayed) {
      relay.status = RelayStatus::Running;
      log::trace(kRelayTarget, "Connection relay details sent to the server");
    } else {
      relay.status = RelayStatus::Stopped;
      log::trace(kRelayTarget, "Connection relay details removed from the server");
    }
    relay.distributed = std::make_pair(relayed, ctx.vpn.relay_required);
  });
  return RelayStepEnd::ClearAndAgain;
}

RelayStepEnd handle_running(RelayContext& ctx) {
  if (!relay_wanted(ctx.vpn.relay_protocol)) {
    stop_connection_relay(ctx.relays, ctx.handle, "Relay not required", ctx.clock);
    return RelayStepEnd::End;
  }
  if (backoff_holds(ctx)) return RelayStepEnd::End;
  const auto lose_server = [&] {
    ctx.relays.with_relay(ctx.handle, [](ConnectionRelay& relay) {
      relay.last_failed_server = relay.server_address;
    });
  };
  // Tested before relay_state, so a failing heartbeat marks the server as failed whatever that
  // state says.
  if (ctx.vpn.relay_heartbeat_failing) {
    log::debug(kRelayTarget, "Relay heartbeat failing");
    lose_server();
    stop_connection_relay(ctx.relays, ctx.handle, "Connection lost, must restart relay.", ctx.clock);
    return RelayStepEnd::End;
  }
  switch (ctx.vpn.relay_state) {
    case 1:
    case 4: {
      const std::optional<common::SocketAddress> relayed = get_relayed_address(ctx.vpn);
      if (!relayed) return RelayStepEnd::End;
      ctx.relays.with_relay(ctx.handle, [&](ConnectionRelay& relay) {
        // For example, relay_required turning from false to true with an unchanged address is
        // enough to publish again. The step ends here, so handle_distributingdetails runs in a
        // later one.
        if (!relay.distributed || relay.distributed->first != relayed ||
            relay.distributed->second != ctx.vpn.relay_required) {
          relay.status = RelayStatus::DistributingDetails;
        }
      });
      return RelayStepEnd::End;
    }
    // Stops the relay without marking its server as failed, unlike the values that fall to the
    // default case.
    case 2: break;
    default: lose_server(); break;
  }
  stop_connection_relay(ctx.relays, ctx.handle, "Connection lost, must restart relay.", ctx.clock);
  return RelayStepEnd::End;
}

// Stays in this state until the device confirms. A missing reply or an errno other than "0" ends
// the step, and the command is sent again in a later one; resetting the record earlier would
// forget a relay the device may still be using.
RelayStepEnd handle_stopping(RelayContext& ctx) {
  if (backoff_holds(ctx)) return RelayStepEnd::End;
  auto reply = wg_send(ctx.vpn.device_client, "set=1", "enable_turn=false");
  if (!reply || get_status_value(*reply, "errno") != "0") return RelayStepEnd::End;
  log::debug(kRelayTarget,
             "Resetting relay management details. Relay connection has been stopped.");
  reset_connection_relay(ctx.relays, ctx.handle, ctx.clock);
  return RelayStepEnd::Again;
}

std::optional<common::SocketAddress> get_relayed_address(const VPN& vpn) {
  return vpn.device ? vpn.device->relayed_address() : std::nullopt;
}

ExResult<nlohmann::json> send_relay_address(const SessionRef& session, const VPN& vpn) {
  const std::optional<common::SocketAddress> relayed = get_relayed_address(vpn);
  if (!relayed) {
    log::debug(kRelayTarget, "Dropping relay address from control service");
    return network::delete_json(session.client, kRelayAddressPath);
  }
  log::debug(kRelayTarget, "Sending relay address '{}' to control service", *relayed);
  auto reply = network::post_json(session.client, kRelayAddressPath,
                                  relay_address_report(*relayed, vpn.relay_required));
  if (!reply) return common::fail(reply.error());
  // The request can succeed and still carry an error status, so the status is turned into a
  // failure here; otherwise handle_distributingdetails would record a refused address as
  // distributed.
  if (reply->status == 404) return ex(ExceptionType::ServerResponse404, "404 NOT FOUND");
  if (reply->status == 502) return ex(ExceptionType::ServerResponse502, "502 BAD GATEWAY");
  if (!reply->is_success()) {
    return ex(ExceptionType::InvalidServerResponse,
              fmt::format("Relay address report answered with status {}", reply->status));
  }
  return std::move(reply->json);
}

}  // namespace wendral::vpn
