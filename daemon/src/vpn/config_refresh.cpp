// Configuration refresh and the settings a new configuration brings (see
// config_refresh.h): the fetch with its back-off, the first part of applying
// (before the aliveness work of the same tick), the second part (after it),
// and the Pyxo gateway thread.

#include "daemon/src/vpn/config_refresh.h"

#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/vpn/config_peers.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/peer_reconciliation.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {

// Growth is by half in whole milliseconds, so a start of 1 s gives 1500, 2250, 3375, then 5062
// (5062.5 truncated). 57654 would become 86481 and is cut to the cap. A back-off of zero would
// stay zero, which is why a good fetch resets it to one second and not to nothing.
common::Nanos next_config_fetch_backoff(common::Nanos backoff) {
  const auto ms = std::chrono::duration_cast<common::Millis>(backoff).count();
  const float grown = static_cast<float>(ms) * 1.5f;
  const common::Nanos next = common::Millis(static_cast<int64_t>(grown));
  return next > kConfigFetchBackoffCap ? kConfigFetchBackoffCap : next;
}

std::shared_ptr<pyxo::GatewaySlot> process_pyxo_slot() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // callers share one slot. The returned copy holds its own reference to it.
  static const std::shared_ptr<pyxo::GatewaySlot> slot = pyxo::GatewaySlot::create();
  return slot;
}

void VPN::refresh_configuration(const SessionRef& session, TickPass& pass) {
  // Read before the fetch, which can block, so the waits set below count from the start of the
  // attempt and not from its end.
  const common::WallTime now = env_.clock->wall_now();
  if (!config_refresh_wanted || now < config_fetch_not_before) return;
  common::log::debug(kConfigTarget, "Fetch new config from control service");
  auto fetched = env_.fetch_config ? env_.fetch_config(session) : fetch_config_checked(session.client);
  // ConfigurationUnchanged arrives as an error but counts as a good answer: it takes the path
  // below that renews the expiry and resets the back-off. Other errors leave the current document
  // and its expiry as they were.
  if (!fetched && fetched.error().exception_type != ExceptionType::ConfigurationUnchanged) {
    config_refresh_wanted = true;
    common::log::error(kConfigTarget, "Error: {}", fetched.error().debug());
    // Grown before it is used: after a success has left it at 1 s, the first failure waits 1.5 s
    // and the second 2.25 s.
    config_fetch_backoff = next_config_fetch_backoff(config_fetch_backoff);
    config_fetch_not_before = now + config_fetch_backoff;
    return;
  }
  if (fetched) {
    common::log::info(kConfigTarget, "Config from control service changed");
    config = std::move(*fetched);
  }
  // Also done for an unchanged answer: the kept document's interval then runs again from the
  // present time. It has to follow the move above so that a new document's own interval counts.
  config_expiry = config_expiry_timestamp(config, *env_.clock);
  config_fetch_backoff = common::Seconds(1);
  config_fetch_not_before = now + common::Seconds(1);
  config_refresh_wanted = false;
  if (!fetched) return;  // unchanged: nothing is applied

  // First part of applying.
  config_changed_at = now;
  routes_update_wanted = true;
  // Must be set before the peers are read, because get_peers_from_config takes this flag from
  // exit_nodes. That call in turn replaces exit_node_peers, which the kill switch step below looks
  // at.
  exit_nodes.this_endpoint_is_exit_node = this_endpoint_is_exit_node(config);
  // The new peers wait in the pass while config_peers still holds the previous set;
  // apply_new_configuration hands them over later in the tick.
  pass.new_config_peers = get_peers_from_config(config, session, config_peers, exit_nodes);
  const bool kill = config_flag(config, "kill_switch");
  // Acts on a change of the flag, so a new document that leaves the kill switch on does not repeat
  // the polling request.
  if (kill != kill_switch) {
    kill_switch = kill;
    common::log::info(kVpnTarget, "OVL kill switch is now {}", kill);
    if (kill && exit_nodes.exit_node_peers.size() == 1) {
      // With the kill switch on the exit node is kept whatever its aliveness.
      (void)set_aliveness_polling(device_client, config_peers, exit_nodes.exit_node_peers.front(),
                                  false);
      exit_nodes.aliveness_polled_exit_node.reset();
      exit_nodes.unresponsive_exit_node.reset();
    }
  }
}

// Sends everything even after a failure, so one refused switch does not hold back the others.
// False means at least one did not get through, and the caller then keeps device_switches_unsent
// set.
bool VPN::send_device_switches() {
  bool sent = true;
  for (const auto& [key, on] : {std::pair<std::string_view, bool>{"multicast_forwarding",
                                                                  multicast_forwarding},
                                {"pyxo_gateway", pyxo_gateway}}) {
    if (auto r = wg_send(device_client, "set=1", fmt::format("{}={}", key, on)); !r) {
      common::log::error(kVpnTarget, "Could not set {} flag: {}", key, r.error().debug());
      sent = false;
    }
  }
  // Compares with the last protocol sent and skips the request when they agree, so a repeat caused
  // by another switch costs nothing here.
  if (!set_relay_protocol(device_client, config, relay_protocol)) sent = false;
  return sent;
}

void VPN::apply_new_configuration(const SessionRef& session, TickPass& pass) {
  // Without a new configuration in this pass the one task left is to repeat switches that failed
  // earlier. They are tried once per pass until all of them are sent.
  if (!pass.new_config_peers) {
    if (device_switches_unsent) device_switches_unsent = !send_device_switches();
    return;
  }
  // The refresh that filled the pass cleared this flag, so finding it set means another refresh
  // was asked for since then; the peer statistics are kept in that case.
  if (!config_refresh_wanted) {
    peer_stats_valid = false;
    peer_stats.clear();
  }
  update_peers_to_reflect_config(*this, session, *pass.new_config_peers,
                                 get_minimal_interface_peers(pass.status, *env_.clock, &peer_lines_));
  pass.new_config_peers.reset();
  if (session.key_policy != nullptr) {
    store_key_validity(*session.key_policy, key_validity_minutes(config));
  }
  // Both fields must be stored before send_device_switches, which reads them from the object and
  // not from the document.
  multicast_forwarding = config_flag(config, "multicast_forwarding");
  common::log::debug(kVpnTarget, "multicast_forwarding from JSON: {}", multicast_forwarding);
  pyxo_gateway = config_flag(config, "pyxo_gateway");
  common::log::debug(kVpnTarget, "pyxo_gateway from JSON: {}", pyxo_gateway);
  device_switches_unsent = !send_device_switches();
  session.fields.exit_node_exclusions = custom_exclude_list(config);
}

void VPN::run_pyxo_gateway(const SessionRef&, TickPass&) {
  const auto slot = env_.pyxo_slot ? env_.pyxo_slot : process_pyxo_slot();
  // Read once so that all branches judge the same state. Flag off and running stops the thread,
  // flag on and not running starts it, and the two matching cases just write a trace line.
  const bool running = slot->occupied();
  if (!pyxo_gateway && running) {
    slot->stop();
    common::log::info(pyxo::kLogTarget, "Destroying Pyxo gateway thread");
  } else if (!pyxo_gateway) {
    common::log::trace(pyxo::kLogTarget, "Pyxo gateway disabled and thread already inactive");
  } else if (!running) {
    // A refused thread leaves the slot empty: the next pass tries again.
    if (auto started = slot->start(); !started) {
      common::log::error(pyxo::kLogTarget, "Pyxo gateway thread spawn returned {}",
                         started.error().message);
    } else {
      common::log::info(pyxo::kLogTarget, "Successfully created Pyxo gateway thread");
    }
  } else {
    common::log::trace(pyxo::kLogTarget, "Pyxo gateway thread already exists");
  }
}

}  // namespace wendral::vpn
