#pragma once
// Route computation and installation: the host's routing table follows the
// mesh. Two sets are computed on every update: the high-priority set (the
// exit-node routes: every address except those that must stay outside the
// tunnel, metric 20) and the low-priority set (the OVL range, the subnets
// routed through peers and, with multicast forwarding, the multicast range;
// metric 2147483647). Each is compared with the list installed last time and
// only the difference runs as `ip route` commands on the tunnel interface.
// Only IPv4 routes are installed.
//
// All changes of one update go to one `ip -force -batch -` process through
// the shell runner (one command at a time, under its lock), one route per
// line of its standard input, so tens of thousands of routes cost one process
// rather than one each; every word is a parsed network, a metric or the
// checked interface name. A failed add (ip names each failed line) is logged
// and left out of the installed list, so the next update tries it again.
//
// Runs on the connect thread inside the tick. Log targets
// "quillfern_libwendral::routing_manager" (computation) and
// "quillfern_libwendral::routing_linux" (commands).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_address.h"
#include "daemon/src/exception.h"
#include "daemon/src/host/shell_runner.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/relay_servers.h"
#include "daemon/src/vpn/session_fields.h"
#include "netutils/src/ip_network.h"
#include "netutils/src/route_set.h"

namespace wendral::vpn {

inline constexpr std::string_view kRoutingTarget = "quillfern_libwendral::routing_manager";
inline constexpr uint32_t kHighRouteMetric = 20;
inline constexpr uint32_t kLowRouteMetric = 2147483647;  // 2^31 - 1

// Runs one command line with the given standard input and reports how it
// ended (the shell runner's run_shell_command_with_status; tests record
// instead).
using RouteCommandRunner = std::function<ExResult<routing_linux::CommandOutcome>(
    std::string_view command_line, std::string_view input)>;

// The command line that reads the route changes from standard input.
inline constexpr std::string_view kRouteBatchCommand = "ip -force -batch -";

// The shell runner with its default settings.
[[nodiscard]] RouteCommandRunner shell_route_runner();

struct RouteChanges {
  std::vector<netutils::IpNetwork> to_delete;
  std::vector<netutils::IpNetwork> to_add;
};

// The prefixes of both sets in network order become the new installed list;
// returns what left it and what joined it.
[[nodiscard]] RouteChanges compute_route_set(const netutils::RouteSet& v4,
                                             const netutils::RouteSet& v6,
                                             std::vector<netutils::IpNetwork>& installed);

struct RouteTarget {
  std::string interface_name;
  bool externally_managed = false;  // the host's routes are not ours: no command runs
  const RouteCommandRunner* run = nullptr;  // none: no command runs
};

// Adds (route replace ... metric 20 or 2147483647), then deletes (route del
// ...) on the interface, as one batch; IPv6 networks are only logged. Returns
// the networks whose add did not succeed (each line ip reports as failed; all
// of them when the batch could not start, was killed, or failed without
// naming a line; an interface name that could not be one argument fails them
// all).
[[nodiscard]] std::vector<netutils::IpNetwork> add_route(const RouteTarget& target,
                                                         const std::vector<netutils::IpNetwork>& to_delete,
                                                         const std::vector<netutils::IpNetwork>& to_add,
                                                         bool high_priority);

// compute_route_set, add_route, then the failed adds leave `installed`.
void install_route_set(const RouteTarget& target, const netutils::RouteSet& v4,
                       const netutils::RouteSet& v6, std::vector<netutils::IpNetwork>& installed,
                       bool high_priority);

// What stays outside the exit-node routes besides the host's own services.
struct ExitRouteInputs {
  // The default gateway, the default interface's DNS servers, the control
  // service, the telemetry service and the DoH resolvers (host routes).
  std::vector<netutils::IpNetwork> host_services;
  const StunServerMap* stun_servers = nullptr;
  const ConfigPeers* peers = nullptr;
  std::optional<common::SocketAddress> public_address;
  const std::vector<netutils::IpNetwork>* exclusions = nullptr;  // the configuration's
};

// The exit-node sets: both empty without an exit route; else 0.0.0.0/0 and
// ::/0, each minus every exclusion of its family (every IPv6 exclusion is
// logged at Error as "Excluding v6 subnet {prefix}").
struct RouteSets {
  netutils::RouteSet v4{common::IpFamily::kV4};
  netutils::RouteSet v6{common::IpFamily::kV6};
};
[[nodiscard]] RouteSets high_priority_sets(bool has_exit_route, const ExitRouteInputs& inputs);

// 100.64.0.0/10, each peer's routed IPv4 networks after its own OVL address
// (an exit node's 0.0.0.0/0 left out), and 224.0.0.0/4 with multicast.
[[nodiscard]] netutils::RouteSet low_priority_set(const ConfigPeers& peers, bool multicast);

// The host's own services as host routes (ExitRouteInputs::host_services):
// the default gateway (Error "Error determining default gateway: {reason}"
// when it cannot be found), the default interface's IPv4 DNS servers, the
// control service's addresses (Error "No resolved IPv4 addresses found for
// the Control Service" when none), the telemetry host's addresses and, with
// DNS-over-HTTPS, the two public resolvers.
[[nodiscard]] std::vector<netutils::IpNetwork> host_service_exclusions(
    const SessionRef& session, std::string_view telemetry_host);

}  // namespace wendral::vpn
