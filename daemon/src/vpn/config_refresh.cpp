// Configuration refresh and the settings a new configuration brings (see
// config_refresh.h): the fetch with its back-off, the first part of applying
// (before the aliveness work of the same tick), the second part (after it),
// and the Pyxo gateway thread.

#include "daemon/src/vpn/config_refresh.h"

#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/log/panic.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/peer_reconciliation.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {

common::Nanos next_config_fetch_backoff(common::Nanos backoff) {
  const auto ms = std::chrono::duration_cast<common::Millis>(backoff).count();
  const float grown = static_cast<float>(ms) * 1.5f;
  const common::Nanos next = common::Millis(static_cast<int64_t>(grown));
  return next > kConfigFetchBackoffCap ? kConfigFetchBackoffCap : next;
}

std::shared_ptr<pyxo::GatewaySlot> process_pyxo_slot() {
  static const std::shared_ptr<pyxo::GatewaySlot> slot = pyxo::GatewaySlot::create();
  return slot;
}

void VPN::refresh_configuration(const SessionRef& session, TickPass& pass) {
  const common::WallTime now = env_.clock->wall_now();
  if (!config_refresh_wanted || now < config_fetch_not_before) return;
  common::log::debug(kConfigTarget, "Fetch new config from control service");
  auto fetched = env_.fetch_config ? env_.fetch_config(session) : network::get_config(session.client);
  if (!fetched && fetched.error().exception_type != ExceptionType::ConfigurationUnchanged) {
    config_refresh_wanted = true;
    common::log::error(kConfigTarget, "Error: {}", fetched.error().debug());
    config_fetch_backoff = next_config_fetch_backoff(config_fetch_backoff);
    config_fetch_not_before = now + config_fetch_backoff;
    return;
  }
  if (fetched) {
    common::log::info(kConfigTarget, "Config from control service changed");
    config = std::move(*fetched);
  }
  config_expiry = config_expiry_timestamp(config, *env_.clock);
  config_fetch_backoff = common::Seconds(1);
  config_fetch_not_before = now + common::Seconds(1);
  config_refresh_wanted = false;
  if (!fetched) return;  // unchanged: nothing is applied

  // First part of applying.
  config_changed_at = now;
  routes_update_wanted = true;
  exit_nodes.this_endpoint_is_exit_node = this_endpoint_is_exit_node(config);
  pass.new_config_peers = get_peers_from_config(config, session, config_peers, exit_nodes);
  const bool kill = config_flag(config, "kill_switch");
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

void VPN::apply_new_configuration(const SessionRef& session, TickPass& pass) {
  if (!pass.new_config_peers) return;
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
  multicast_forwarding = config_flag(config, "multicast_forwarding");
  common::log::debug(kVpnTarget, "multicast_forwarding from JSON: {}", multicast_forwarding);
  if (!wg_send(device_client, "set=1",
               fmt::format("multicast_forwarding={}", multicast_forwarding))) {
    panic("Fatal: Could not set multicast_forwarding flag");
  }
  pyxo_gateway = config_flag(config, "pyxo_gateway");
  common::log::debug(kVpnTarget, "pyxo_gateway from JSON: {}", pyxo_gateway);
  if (!wg_send(device_client, "set=1", fmt::format("pyxo_gateway={}", pyxo_gateway))) {
    panic("Fatal: Could not set pyxo_gateway flag");
  }
  set_relay_protocol(device_client, config, relay_protocol);
  session.fields.exit_node_exclusions = custom_exclude_list(config);
}

void VPN::run_pyxo_gateway(const SessionRef&, TickPass&) {
  const auto slot = env_.pyxo_slot ? env_.pyxo_slot : process_pyxo_slot();
  const bool running = slot->occupied();
  if (!pyxo_gateway && running) {
    slot->stop();
    common::log::info(pyxo::kLogTarget, "Destroying Pyxo gateway thread");
  } else if (!pyxo_gateway) {
    common::log::trace(pyxo::kLogTarget, "Pyxo gateway disabled and thread already inactive");
  } else if (!running) {
    slot->start();
    common::log::info(pyxo::kLogTarget, "Successfully created Pyxo gateway thread");
  } else {
    common::log::trace(pyxo::kLogTarget, "Pyxo gateway thread already exists");
  }
}

}  // namespace wendral::vpn
