/*
 * Decides which peer hosts each network that several peers expose, the exit route among them, and
 * brings the device in line. On a tick, subnet_latency_repoll first commits the current exposers
 * and names the peers to poll; manage_exit_nodes_and_subnet_latency then drops unresponsive hosts,
 * collects latencies, chooses hosts and pushes the allowed IPs of the peers affected. The two
 * share the VPN record: multi_exposed, routes, the latency index per network and the poll times.
 * Peers queued in subnet_poll_peers are polled on a later pass.
 */
#include "daemon/src/vpn/exit_node.h"

#include "common/log.h"
#include "common/utc_time.h"
#include "daemon/src/vpn/config_peers.h"
#include "daemon/src/vpn/device_operations.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

constexpr std::string_view kExitNodeTarget = "quillfern_libwendral::exit_node";
const netutils::Subnet kDefaultRoute{};  // 0.0.0.0/0

// One element of `peers`, drawn uniformly.
EndpointId draw(common::RandomSource& random, const std::set<EndpointId>& peers) {
  // The set must not be empty, since there would be no element to dereference.
  auto it = peers.begin();
  std::advance(it, random.uniform(uint32_t(peers.size())));
  return *it;
}

// A peer without statistics does not count as unresponsive, so its route is left alone.
bool unresponsive(const VPN& vpn, const EndpointId& peer) {
  const auto it = vpn.peer_stats.find(peer);
  return it != vpn.peer_stats.end() && it->second.failover_status == FailoverStatus::Unresponsive;
}

// Step 2 for one network: its exposers' latencies go into its index. True
// when an exposer is alive or measured.
struct Measured {
  bool alive = false;
  bool measured = false;
};

// The cache spans one pass: a peer exposing three networks has its latency converted once and
// recorded in three indexes. An alive peer without a latency sets only alive, which is enough to
// keep its network from being queued for another poll.
Measured measure(VPN& vpn, const netutils::Subnet& subnet, const std::set<EndpointId>& exposers,
                 std::map<EndpointId, common::Nanos>& cache) {
  Measured out;
  for (const EndpointId& peer : exposers) {
    const auto stats = vpn.peer_stats.find(peer);
    if (stats == vpn.peer_stats.end()) continue;
    if (stats->second.failover_status == FailoverStatus::Unresponsive) continue;
    if (stats->second.failover_status == FailoverStatus::Alive) out.alive = true;
    std::optional<common::Nanos> latency;
    if (const auto cached = cache.find(peer); cached != cache.end()) {
      latency = cached->second;
    } else if (stats->second.latency_ms) {
      const int64_t ms = *stats->second.latency_ms;
      if (ms < 0) {
        common::log::error(kVpnTarget, "Peer {} latency conversion failed: negative value {}",
                           stats->second.endpoint_name, ms);
        continue;
      }
      if (auto config = vpn.config_peers.find(peer); config != vpn.config_peers.end()) {
        latency = common::Millis(ms);
        config->second.latest_latency = latency;
        cache[peer] = *latency;
      }
    }
    if (!latency) continue;
    vpn.subnets.subnet_latency[subnet].record(peer, *latency);
    out.measured = true;
  }
  return out;
}

// A forced route has no alternative and counts as in effect at once. Otherwise elected marks a
// choice still to be carried out; choose_host clears it once the device has been told to poll the
// host.
void set_route(VPN& vpn, const netutils::Subnet& subnet, const EndpointId& via, bool forced) {
  vpn.subnets.routes.insert_or_assign(
      subnet, SubnetRoute{.sole_exposer = forced, .latency_chosen = !forced, .via = via,
                          .elected = !forced});
}

// Step 3: the exit route.
void choose_exit_node(VPN& vpn, bool exit_measured, const std::optional<EndpointId>& lost) {
  const common::WallTime now = vpn.environment().clock->wall_now();
  const auto& exit_peers = vpn.exit_nodes.exit_node_peers;
  // With a measured exit peer the choice is left to choose_host, and with the kill switch off no
  // exit node is picked without measurements. In both cases a lost node gives up its route here.
  // With the switch on and nothing measured, lost is not acted on, so an existing route among
  // several exit peers stays.
  if (exit_measured || !vpn.kill_switch) {
    if (lost) {
      common::log::info(kExitNodeTarget, "Stop using unresponsive peer exit node {}", *lost);
      forget_peer_latency(vpn, kDefaultRoute, *lost);
    }
    return;
  }
  if (vpn.exit_nodes.this_endpoint_is_exit_node) return;
  if (exit_peers.empty()) {
    vpn.subnets.routes.erase(kDefaultRoute);
  } else if (exit_peers.size() == 1) {
    set_route(vpn, kDefaultRoute, exit_peers.front(), true);
  } else if (!vpn.subnets.routes.contains(kDefaultRoute)) {
    if (!vpn.exit_node_choice_since) {
      common::log::info(kExitNodeTarget, "Waiting to send latency poll packets to peer exit nodes");
    } else if (now < *vpn.exit_node_choice_since + kExitChoiceWait) {
      common::log::info(kExitNodeTarget, "Waiting for latency measurements from peer exit nodes");
    } else {
      // No measurement came within the wait that began with the first poll, so any exit peer will
      // do. The route is marked elected, and choose_host can put it into effect later in this
      // pass.
      const EndpointId chosen =
          exit_peers[vpn.environment().random->uniform(uint32_t(exit_peers.size()))];
      common::log::info(kExitNodeTarget, "Random active exit node is {}", chosen);
      set_route(vpn, kDefaultRoute, chosen, false);
    }
  }
}

// Step 5 for one network: the host it should have, and putting a new (or not
// yet effective) choice into effect.
void choose_host(VPN& vpn, const netutils::Subnet& subnet, const std::set<EndpointId>& exposers,
                 std::set<EndpointId>& changed) {
  std::optional<EndpointId> host;
  if (auto route = vpn.subnets.routes.find(subnet); route != vpn.subnets.routes.end()) {
    host = route->second.via;
  }
  std::optional<EndpointId> next = host;
  const auto index = vpn.subnets.subnet_latency.find(subnet);
  if (index != vpn.subnets.subnet_latency.end() && !index->second.classes.empty()) {
    // The first class is the lowest, hence the fastest. Without any measurement this block is
    // skipped and the present host, if there is one, stays.
    const auto& [best_class, best] = *index->second.classes.begin();
    std::optional<common::Nanos> host_latency;
    if (host) {
      if (auto l = index->second.latency.find(*host); l != index->second.latency.end()) {
        host_latency = l->second;
      }
    }
    // Keeps traffic from hopping between peers of similar speed: a host outside the best class is
    // replaced only if it would still be in a worse class with the margin taken off its latency.
    // The middle test comes first so that the subtraction cannot go below zero. A host without a
    // recorded latency is not kept.
    const bool keep = host_latency &&
                      (best.contains(*host) || *host_latency < kHostLatencyMargin ||
                       best_class >= latency_class(*host_latency - kHostLatencyMargin));
    if (!keep) next = draw(*vpn.environment().random, best);
  }
  if (!next) return;
  if (next != host) set_route(vpn, subnet, *next, false);
  SubnetRoute& route = vpn.subnets.routes.at(subnet);
  // An unchanged host that is still elected goes on, so a choice the device could not be told
  // about is tried again on the next pass.
  if (next == host && !route.elected) return;
  bool released = false;
  if (host && host != next) {
    // The route of this network already points to the new host, so only the old host's other
    // networks are found here. While it hosts one of those by choice, its polling must stay on.
    const bool still_hosts =
        std::any_of(vpn.subnets.routes.begin(), vpn.subnets.routes.end(), [&](const auto& r) {
          return r.second.via == *host && !r.second.sole_exposer;
        });
    if (!still_hosts) {
      released = true;
      changed.insert(*host);
      (void)set_aliveness_polling(vpn.device_client, vpn.config_peers, *host, false);
    }
  }
  common::log::info(kSubnetTarget, "Hosting of subnet {} switching to {}", subnet, *next);
  changed.insert(*next);
  if (set_aliveness_polling(vpn.device_client, vpn.config_peers, *next, true)) {
    vpn.subnets.routes.at(subnet).elected = false;
  }
  // With no host released, each exposer's allowed IPs are worked out again under the new route;
  // otherwise only the old and the new host need it.
  if (!released) changed.insert(exposers.begin(), exposers.end());
}

}  // namespace

std::set<EndpointId> subnet_latency_repoll(VPN& vpn) {
  const common::WallTime now = vpn.environment().clock->wall_now();
  SubnetExposers exposers = subnets_behind_endpoints_update(
      vpn.subnets, vpn.config_peers, vpn.exit_nodes.unresponsive_exit_node);
  std::set<EndpointId> result;
  for (const auto& [subnet, peers] : exposers) {
    // Compared before the commit below, which replaces multi_exposed and would hide the change.
    const auto before = vpn.subnets.multi_exposed.find(subnet);
    const bool changed = before == vpn.subnets.multi_exposed.end() || before->second != peers;
    if (changed || vpn.subnet_poll_now) result.insert(peers.begin(), peers.end());
  }
  commit_subnet_exposers(vpn.subnets, std::move(exposers));
  // All exposers are in the result already, so the address check could add nothing.
  if (vpn.subnet_poll_now) return result;
  for (const auto& [subnet, peers] : vpn.subnets.multi_exposed) {
    for (const EndpointId& id : peers) {
      const auto config = vpn.config_peers.find(id);
      if (config == vpn.config_peers.end()) continue;
      const ConfigPeer& peer = config->second;
      // A recent address change may have altered the latency, so the peer is polled repeatedly,
      // spaced by the guard. With a window of 10 s and a guard of 3 s, a change at 0 s and a poll
      // at 1 s allow further polls at 4 s and 7 s.
      if (now < peer.last_address_update + vpn.subnet_readdress_window &&
          now >= peer.poll_last_requested + vpn.subnet_repoll_guard) {
        common::log::info(kVpnTarget, "Will re-poll peer {} latency after recent address change at {}",
                          peer.name, common::format_utc(peer.last_address_update));
        result.insert(id);
      }
    }
  }
  return result;
}

// The route goes even when the peer has no statistics; the rest is then skipped. `peer` must not
// refer into the erased route. Clearing latency_ms keeps measure from recording the old value
// again.
void forget_peer_latency(VPN& vpn, const netutils::Subnet& subnet, const EndpointId& peer) {
  vpn.subnets.routes.erase(subnet);
  const auto stats = vpn.peer_stats.find(peer);
  if (stats == vpn.peer_stats.end()) return;
  stats->second.latency_ms.reset();
  if (auto index = vpn.subnets.subnet_latency.find(subnet);
      index != vpn.subnets.subnet_latency.end()) {
    index->second.remove(stats->second.endpoint_id);
  }
  (void)set_aliveness_polling(vpn.device_client, vpn.config_peers, peer, false);
  if (auto config = vpn.config_peers.find(peer); config != vpn.config_peers.end()) {
    config->second.latest_latency.reset();
  }
}

void manage_exit_nodes_and_subnet_latency(VPN& vpn, const SessionRef& session,
                                          const InterfacePeers& interface_peers) {
  const common::WallTime now = vpn.environment().clock->wall_now();
  const SubnetExposers exposure = vpn.subnets.multi_exposed;
  std::set<EndpointId> changed;
  std::set<EndpointId> due_for_poll;
  std::map<EndpointId, common::Nanos> cache;
  std::optional<EndpointId> lost_exit_node;
  // Stays true when the exit route does not have several exposers, which makes choose_exit_node
  // leave the routes alone.
  bool exit_measured = true;

  for (const auto& [subnet, exposers] : exposure) {
    if (auto route = vpn.subnets.routes.find(subnet); route != vpn.subnets.routes.end()) {
      // A copy, because forget_peer_latency erases the route that holds it.
      const EndpointId host = route->second.via;
      if (unresponsive(vpn, host)) {
        if (subnet == kDefaultRoute) {
          // Only noted for now: what becomes of the exit route depends on whether another exit
          // peer is measured, known after measure.
          lost_exit_node = host;
        } else {
          common::log::info(kVpnTarget, "Stop using unresponsive peer {} for subnet {}", host,
                            subnet);
          forget_peer_latency(vpn, subnet, host);
        }
      }
    }
    const Measured m = measure(vpn, subnet, exposers, cache);
    if (!m.alive && !m.measured) due_for_poll.insert(exposers.begin(), exposers.end());
    if (subnet == kDefaultRoute) exit_measured = m.measured;
  }

  choose_exit_node(vpn, exit_measured, lost_exit_node);

  for (const EndpointId& id : due_for_poll) {
    const auto config = vpn.config_peers.find(id);
    if (config == vpn.config_peers.end()) continue;
    if (config->second.poll_last_requested < now - kRepollInterval) {
      common::log::info(kVpnTarget,
                        "Polling peer {} latency because it exposes one or more subnets with no "
                        "alive peers",
                        config->second.name);
      // This pass has already sent its polls, so the peer waits here for the next one.
      vpn.subnet_poll_peers.insert(id);
    }
  }

  // Without a public address the tick sends no latency polls, so no host is chosen; routes dropped
  // above stay dropped.
  if (!vpn.public_address) return;
  // All hosts are settled before any push, since the allowed IPs of one peer can depend on the
  // routes of several networks.
  for (const auto& [subnet, exposers] : exposure) choose_host(vpn, subnet, exposers, changed);
  if (changed.empty()) return;

  const ConfigPeers fresh =
      get_peers_from_config(vpn.config, session, vpn.config_peers, vpn.exit_nodes);
  for (const EndpointId& id : changed) {
    const auto configured = fresh.find(id);
    if (configured == fresh.end()) {
      common::log::warn(kVpnTarget, "{} not found in config_peers", id);
      continue;
    }
    const auto device_peer = interface_peers.find(id);
    if (device_peer == interface_peers.end()) {
      common::log::warn(kVpnTarget, "{} not found in known_peers", id);
      continue;
    }
    update_allowed_ips_for_peers(vpn, configured->second, device_peer->second);
  }
}

}  // namespace wendral::vpn
