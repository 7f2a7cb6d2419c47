// Exit-node and subnet-peer aliveness in the tick: a single configured exit
// node that turns unresponsive stops carrying the exit route (and gets it back
// when alive again) while the kill switch is off; the peers that expose
// matching subnets are polled for latency, spaced by an interval that doubles
// up to 300 s; peers that no longer carry any subnet stop being polled for
// aliveness.

#include "common/log.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/exit_node.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

const netutils::IpNetwork kExitRoute{};  // 0.0.0.0/0

std::string peers_text(const std::set<EndpointId>& peers) { return endpoint_set_debug(peers); }

}  // namespace

uint64_t next_subnet_poll_interval(uint64_t interval_ms, bool restart) {
  if (restart) return 250;
  if (interval_ms >= kSubnetPollIntervalCapMs) return interval_ms;
  return std::min<uint64_t>(interval_ms * 2, kSubnetPollIntervalCapMs);
}

void VPN::watch_exit_nodes_and_subnets(const SessionRef& session, TickPass& pass) {
  const common::WallTime now = env_.clock->wall_now();
  const auto& exits = exit_nodes.exit_node_peers;
  // 1. A single exit node, kill switch off.
  if (!kill_switch && exits.size() == 1) {
    const EndpointId e = exits.front();
    if (auto it = peer_stats.find(e); it != peer_stats.end()) {
      if (it->second.failover_status == FailoverStatus::Unresponsive) {
        if (exit_nodes.unresponsive_exit_node != e) {
          common::log::error(kVpnTarget, "Exit node {} is unresponsive, stop using it", e);
          forget_peer_latency(*this, kExitRoute, e);
          exit_nodes.unresponsive_exit_node = e;
          routes_update_wanted = true;
        }
      } else if (it->second.failover_status == FailoverStatus::Alive &&
                 exit_nodes.unresponsive_exit_node) {
        common::log::info(kVpnTarget, "Start using exit node {} - it's alive again", e);
        subnets.routes.insert_or_assign(
            kExitRoute, SubnetRoute{.sole_exposer = true, .latency_chosen = false, .via = e});
        exit_nodes.unresponsive_exit_node.reset();
        exit_nodes.aliveness_polled_exit_node.reset();
        routes_update_wanted = true;
      }
    }
  }
  // 2. Is a poll of the matching-subnet peers due?
  const bool restart = pass.suspended || pass.public_address_changed;
  if (restart || now >= next_subnet_poll) subnet_poll_now = true;
  // 3. Whom to poll.
  std::set<EndpointId> poll = subnet_latency_repoll(*this);
  if (!subnet_poll_now) poll.insert(subnet_poll_peers.begin(), subnet_poll_peers.end());
  // 4. Poll.
  if (!poll.empty()) {
    if (!public_address) {
      common::log::debug(kVpnTarget, "No public IP/port yet - don't poll peers with matching subnets");
    } else {
      common::log::debug(kVpnTarget, "Polling matching-subnet peers: {}", peers_text(poll));
      for (const auto& id : poll) {
        send_peer_to_poll(device_client, id);
        if (auto it = config_peers.find(id); it != config_peers.end()) {
          it->second.poll_last_requested = now;
        }
      }
      if (!exit_node_choice_since && !exit_nodes.this_endpoint_is_exit_node && exits.size() >= 2) {
        exit_node_choice_since = now;
      }
      if (subnet_poll_now) {
        subnet_poll_interval_ms = next_subnet_poll_interval(subnet_poll_interval_ms, restart);
        next_subnet_poll = now + common::Millis(int64_t(subnet_poll_interval_ms));
      }
      subnet_poll_now = false;
      subnet_poll_peers.clear();
    }
  }
  // 5. The exit-node and subnet manager on this pass's view of the device.
  manage_exit_nodes_and_subnet_latency(*this, session,
                                       get_minimal_interface_peers(pass.status, *env_.clock, &peer_lines_));
  // 6. Peers gone.
  for (const auto& gone : subnets.exposure_changed_peers) {
    const bool hosts_any = std::any_of(subnets.routes.begin(), subnets.routes.end(),
                                       [&](const auto& r) { return r.second.via == gone; });
    if (hosts_any) continue;
    common::log::info(kVpnTarget, "Peer {} no longer exposes any matching subnets", gone);
    (void)set_aliveness_polling(device_client, config_peers, gone, false);
  }
  subnets.exposure_changed_peers.clear();
}

void VPN::poll_single_exit_node(const SessionRef&, TickPass&) {
  const auto& exits = exit_nodes.exit_node_peers;
  if (kill_switch || exits.size() != 1) return;
  const EndpointId& e = exits.front();
  if (exit_nodes.aliveness_polled_exit_node == e) return;
  if (set_aliveness_polling(device_client, config_peers, e, true)) {
    exit_nodes.aliveness_polled_exit_node = e;
  }
}

}  // namespace wendral::vpn
