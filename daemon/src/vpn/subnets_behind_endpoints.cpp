/*
 * Keeps one route per network in step with the configured peers, in two phases. The update inverts
 * the peer list into a map from network to exposers, settles the networks with one exposer and
 * returns the others. The commit compares that result with multi_exposed, cleans up after networks
 * that dropped out of it, then stores the result. Both phases read multi_exposed as the state of
 * the previous commit, so each update must run before the commit that takes its result.
 */
#include "daemon/src/vpn/subnets_behind_endpoints.h"

#include <array>

#include "common/log.h"

namespace wendral::vpn {

// The latency is cut to whole ms and the bounds are exclusive: 19.9 ms counts as 19 and gets class
// 1, 20 ms gets class 2, and 890 ms or more gets 10.
uint8_t latency_class(common::Nanos latency) {
  static constexpr std::array<int64_t, 10> kBoundsMs = {10, 20, 30, 50, 80, 130, 210, 340, 550, 890};
  const int64_t ms = std::chrono::duration_cast<common::Millis>(latency).count();
  for (size_t c = 0; c < kBoundsMs.size(); ++c) {
    if (ms < kBoundsMs[c]) return uint8_t(c);
  }
  return uint8_t(kBoundsMs.size());
}

void SubnetLatency::record(const EndpointId& peer, common::Nanos value) {
  // Clears the old class first, so that a peer going from 15 ms to 60 ms leaves class 1 before it
  // enters class 4 and is never in two.
  remove(peer);
  classes[latency_class(value)].insert(peer);
  latency[peer] = value;
}

void SubnetLatency::remove(const EndpointId& peer) {
  latency.erase(peer);
  for (auto it = classes.begin(); it != classes.end();) {
    it->second.erase(peer);
    it = it->second.empty() ? classes.erase(it) : std::next(it);
  }
}

std::string endpoint_set_debug(const std::set<EndpointId>& peers) {
  std::string out = "{";
  for (const EndpointId& id : peers) {
    // A size above 1 means that an entry already follows the opening brace.
    if (out.size() > 1) out += ", ";
    out += id.debug_text();
  }
  return out + "}";
}

SubnetExposers subnets_behind_endpoints_update(
    SubnetsBehindEndpoints& state, const ConfigPeers& peers,
    const std::optional<EndpointId>& unresponsive_exit_node) {
  SubnetExposers exposers;
  for (const auto& [id, peer] : peers) {
    for (const auto& network : peer.allowed_ips_from_config) exposers[network].insert(id);
  }
  // A network that no configured peer lists any more loses its route here
  // unless it had several exposers at the last commit, whose step handles it:
  // otherwise the route of a removed exit node or LAN would stay installed.
  for (auto route = state.routes.begin(); route != state.routes.end();) {
    if (exposers.contains(route->first) || state.multi_exposed.contains(route->first)) {
      ++route;
      continue;
    }
    common::log::info(kSubnetTarget,
                      "Subnet {} is no longer exposed by any peers (or this Endpoint now exposes it)",
                      route->first);
    // Must precede the erase, which destroys the route holding the carrier's id.
    state.exposure_changed_peers.insert(route->second.via);
    route = state.routes.erase(route);
  }
  for (auto it = exposers.begin(); it != exposers.end();) {
    const netutils::Subnet& subnet = it->first;
    const std::set<EndpointId>& set = it->second;
    const auto route = state.routes.find(subnet);
    if (set.size() >= 2) {
      if (route != state.routes.end() && route->second.sole_exposer) {
        common::log::info(kSubnetTarget, "Subnet {} is now being routed via {} and is exposed by {}",
                          subnet, route->second.via, endpoint_set_debug(set));
        // Only the flags flip: the current carrier stays in place, and a network without a route
        // gets none here.
        route->second.sole_exposer = false;
        route->second.latency_chosen = true;
      }
      ++it;
      continue;
    }
    const EndpointId exposer = *set.begin();
    const SubnetRoute sole{.sole_exposer = true, .latency_chosen = false, .via = exposer};
    if (route != state.routes.end()) {
      if (state.multi_exposed.contains(subnet)) {
        common::log::info(kSubnetTarget, "Subnet {} is now only exposed by {}", subnet, exposer);
        state.exposure_changed_peers.insert(route->second.via);
        // Replaced even when the carrier stays the same, because the commit keeps the route only
        // if sole_exposer is set.
        route->second = sole;
      } else if (route->second.via != exposer) {
        common::log::info(kSubnetTarget, "Subnet {} is now exposed by {} (previously exposed by {})",
                          subnet, exposer, route->second.via);
        route->second = sole;
      }
    } else if (!(subnet == netutils::IpNetwork() && unresponsive_exit_node == exposer)) {
      // An unresponsive exit node is held back only here, where no route exists yet; a default
      // route it already carries stays.
      common::log::info(kSubnetTarget, "New unique subnet {} behind peer {}", subnet, exposer);
      state.routes.insert_or_assign(subnet, sole);
    }
    // Leaves only networks with two or more exposers in the result.
    it = exposers.erase(it);
  }
  return exposers;
}

void commit_subnet_exposers(SubnetsBehindEndpoints& state, SubnetExposers exposers) {
  for (const auto& [subnet, previous] : state.multi_exposed) {
    if (const auto now = exposers.find(subnet); now != exposers.end()) {
      for (const EndpointId& peer : previous) {
        // With {A, B} before and {B, C} now, only A loses its measurements.
        if (now->second.contains(peer)) continue;
        if (auto latency = state.subnet_latency.find(subnet); latency != state.subnet_latency.end()) {
          latency->second.remove(peer);
        }
        common::log::debug(kSubnetTarget, "Latency measurements for peer {} removed for subnet {}",
                           peer, subnet);
      }
      continue;
    }
    state.subnet_latency.erase(subnet);
    if (const auto route = state.routes.find(subnet); route != state.routes.end()) {
      state.exposure_changed_peers.insert(route->second.via);
      // The update has already turned this route into a sole-exposer one, so erasing it would cut
      // off a network that is still exposed.
      if (route->second.sole_exposer) continue;
    }
    common::log::info(kSubnetTarget,
                      "Subnet {} is no longer exposed by any peers (or this Endpoint now exposes it)",
                      subnet);
    state.routes.erase(subnet);
  }
  // Comes last because the loop above needs the previous sets.
  state.multi_exposed = std::move(exposers);
}

}  // namespace wendral::vpn
