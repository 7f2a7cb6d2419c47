#pragma once
// One peer's statistics as the tunnel status of the last pass reported them,
// kept per EndpointId in the VPN record (peer_stats), and the traffic mark the
// idle check compares against (peer_traffic). Read by the exit-node and
// subnet choice, the metric samples and the network information.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/src/vpn/endpoint_id.h"
#include "netutils/src/ip_network.h"
#include "pq_glenwick/src/noise/peer_address_info.h"

namespace wendral::vpn {

// "failover_status=": "alive" 0, "unresponsive" 1, anything else 2.
enum class FailoverStatus : uint8_t { Alive = 0, Unresponsive = 1, Unknown = 2 };

struct PeerStats {
  EndpointId endpoint_id;
  std::string public_key;  // hex text, as the device wrote it
  std::string endpoint_name;
  std::optional<glenwick::noise::PeerAddressInfo> addressinfo;
  std::vector<netutils::IpNetwork> allowed_ips;
  std::optional<int64_t> latency_ms;  // none: no (parsable) measurement
  FailoverStatus failover_status = FailoverStatus::Unknown;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  double loss_estimate = 0;
  double last_hs_rtt = 0;
  uint32_t last_handshake_time_sec = 0;  // 0 and 0: no handshake yet
  uint32_t last_handshake_time_nsec = 0;
  uint32_t last_handshake_attempt_time_sec = 0;
  uint32_t last_handshake_attempt_time_nsec = 0;
  uint64_t remote_idle_sec = 0;
  uint64_t persistent_keepalive_interval = 0;  // seconds; 0 when off
  uint32_t incomplete_handshake_attempts = 0;  // never decreases while the record lives
};

using PeerStatsMap = std::map<EndpointId, PeerStats>;

// The idle seconds and received bytes at the last recorded traffic event.
struct PeerTraffic {
  uint64_t remote_idle_sec = 0;
  uint64_t rx_bytes = 0;
};

}  // namespace wendral::vpn
