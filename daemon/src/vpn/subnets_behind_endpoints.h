#pragma once
// Subnets behind endpoints: which configured peers expose which networks
// (their configured allowed networks), which peer carries ("routes") each
// exposed network, and the latency measurements behind the choice among
// several exposers. The exit route is the route of IPv4 0.0.0.0/0.
//
// The update works out the exposers of every network from the configured
// peers and fixes the routes of networks with a single exposer; the commit
// takes over the networks with several exposers and drops what belonged to
// networks that lost them. The latency choice among several exposers and the
// exit-node rules (exit_node.h) write latency-chosen routes.
//
// The state lives in the VPN record and is used only by the thread that holds
// it; no lock. Log target "quillfern_libwendral::subnet_behind_endpoint".

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/clock.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/endpoint_id.h"
#include "netutils/src/ip_network.h"

namespace wendral::vpn {

inline constexpr std::string_view kSubnetTarget = "quillfern_libwendral::subnet_behind_endpoint";

// The route of one exposed network. Exactly one of the two flags is true.
struct SubnetRoute {
  bool sole_exposer = false;    // the network's one exposer carries it
  bool latency_chosen = false;  // chosen among several exposers (or at random)
  EndpointId via;
  // A choice not yet put into effect: cleared once aliveness polling of `via`
  // has been switched on.
  bool elected = false;
};

// Latency classes: a latency in whole ms gets the first class whose bound it
// stays under (10, 20, 30, 50, 80, 130, 210, 340, 550, 890 ms), else 10.
[[nodiscard]] uint8_t latency_class(common::Nanos latency);

// Per network with several exposers: the candidates by latency class (a
// class without peers is removed) and each candidate's latest latency.
struct SubnetLatency {
  std::map<uint8_t, std::set<EndpointId>> classes;
  std::map<EndpointId, common::Nanos> latency;

  // Moves the peer into the class of `value` and records it.
  void record(const EndpointId& peer, common::Nanos value);
  // The peer's latency goes and it leaves its class.
  void remove(const EndpointId& peer);
};

using SubnetExposers = std::map<netutils::Subnet, std::set<EndpointId>>;

struct SubnetsBehindEndpoints {
  SubnetExposers multi_exposed;  // two or more exposers at the last commit
  std::map<netutils::Subnet, SubnetRoute> routes;
  std::map<netutils::Subnet, SubnetLatency> subnet_latency;
  // Peers that may no longer carry any network; re-checked and emptied by the
  // tick.
  std::set<EndpointId> exposure_changed_peers;
};

// "{EndpointId { uuid: ... }, ...}"
[[nodiscard]] std::string endpoint_set_debug(const std::set<EndpointId>& peers);

// Works out the exposers from `peers`' allowed_ips_from_config, fixes the
// routes of single-exposer networks (logging each change) and returns the
// networks with two or more exposers. The default route of
// `unresponsive_exit_node` as its only exposer gets no new route. A route of
// a network no peer exposes any more goes (its carrier is queued in
// exposure_changed_peers), unless the commit handles it (multi_exposed).
[[nodiscard]] SubnetExposers subnets_behind_endpoints_update(
    SubnetsBehindEndpoints& state, const ConfigPeers& peers,
    const std::optional<EndpointId>& unresponsive_exit_node);

// Takes over the update's result as multi_exposed: exposers that left a
// network lose their measurements there; a network no longer exposed by
// several peers loses its measurements, its carrier is queued in
// exposure_changed_peers, and its route goes unless it is a sole-exposer one.
void commit_subnet_exposers(SubnetsBehindEndpoints& state, SubnetExposers exposers);

}  // namespace wendral::vpn
