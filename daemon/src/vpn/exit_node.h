#pragma once
// Exit-node choice and the hosting of subnets with several exposers: each
// candidate is classed by its latest latency-poll result (latency_class), a
// host the tunnel reports unresponsive is dropped, hosting moves only to a
// clearly better class, an exit node is drawn at random when several are
// configured and none is measured yet, peers that need it are queued for a
// latency poll, and the allowed IPs of peers whose hosting changed are pushed
// to the device. Random draws are uniform (rejection sampling) from the
// VPN's random source.
//
// Run on the connect thread inside the tick, on the VPN record only; no lock.
// Log targets "quillfern_libwendral::vpn", "::exit_node" and
// "::subnet_behind_endpoint".

#include <set>

#include "daemon/src/vpn/endpoint_id.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/session_fields.h"
#include "netutils/src/ip_network.h"

namespace wendral::vpn {

class VPN;

// A host whose latency stays under this is never replaced on latency; a
// candidate must be in a better class than the host's latency less this.
inline constexpr common::Nanos kHostLatencyMargin = common::Millis(20);
// With several exit nodes and none measured, the random choice waits this
// long after their polls were sent.
inline constexpr common::Nanos kExitChoiceWait = common::Millis(500);
// A peer of a subnet without alive or measured exposers is polled again only
// after this long.
inline constexpr common::Nanos kRepollInterval = common::Seconds(10);

// Updates and commits the subnet exposure from config_peers; returns the
// peers to poll now: every exposer when subnet_poll_now is set, else the
// exposers of changed networks and those whose address changed recently.
[[nodiscard]] std::set<EndpointId> subnet_latency_repoll(VPN& vpn);

// Stops relying on `peer`'s latency for `subnet` (0.0.0.0/0: the exit-node
// role): the route goes; with a statistics record, its latency, its place in
// the subnet's latency index, its aliveness polling and its latest_latency go
// too.
void forget_peer_latency(VPN& vpn, const netutils::Subnet& subnet, const EndpointId& peer);

// One pass over the networks with several exposers and the exit node (see
// above). `interface_peers` is this tick's view of the device.
void manage_exit_nodes_and_subnet_latency(VPN& vpn, const SessionRef& session,
                                          const InterfacePeers& interface_peers);

}  // namespace wendral::vpn
