#pragma once
// What the device knows about reaching one peer (its Endpoint) and the state of
// the two polls that watch it: latency polls (PeerLatencyInfo) and aliveness
// checks (PeerFailoverInfo).
//
// Not thread-safe: every Endpoint lives in a peer's `endpoint` lock (Peer),
// which is taken after the peer lock and before nothing but leaf locks.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "pq_glenwick/src/device/udp_socket.h"
#include "pq_glenwick/src/noise/peer_address_info.h"

namespace glenwick::device {

// One byte; the order is fixed.
enum class FailoverStatus : uint8_t { Alive = 0, Unresponsive = 1, Unknown = 2 };

// "Alive", "Unresponsive", "Unknown".
[[nodiscard]] std::string_view failover_status_name(FailoverStatus status);

struct PeerLatencyInfo {
  uint32_t current_sequence_id = 0;  // for the next latency poll; +1 per poll sent
  // Sent and not yet answered or expired, newest first.
  std::vector<noise::PendingProbePacket> pending_poll_packets;
  // Round trip of the last answered poll.
  std::optional<uint64_t> latest_measurement_msec;

  // "PeerLatencyInfo { current_sequence_id: 0, pending_poll_packets: [], latest_measurement_msec:
  // None }"
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const PeerLatencyInfo&, const PeerLatencyInfo&) = default;
};

struct PeerFailoverInfo {
  // Consecutive aliveness cycles since the peer was last heard from.
  uint16_t aliveness_request_cycles = 0;
  FailoverStatus failover_status = FailoverStatus::Unknown;
  std::optional<common::WallTime> last_aliveness_check;  // UTC

  // "PeerFailoverInfo { aliveness_request_cycles: 0, failover_status: Unknown,
  // last_aliveness_check: None }"
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const PeerFailoverInfo&, const PeerFailoverInfo&) = default;
};

// Where the peer's last cookie reply came from (through our relay or not) and
// when (monotonic). The peer made that cookie for the address our datagrams
// have when they go that way, and checks the mac2 it keys against it.
struct CookieWay {
  common::SocketAddress address;
  noise::PathType path = noise::PathType::None;
  common::MonoTime at{};
};

struct Endpoint {
  std::string endpoint_id;  // key of the device's peers_by_endpoint_id
  noise::PeerAddressInfo addressinfo;
  PeerLatencyInfo latencyinfo;
  bool exposes_matching_subnet = false;  // set through the text API
  PeerFailoverInfo failoverinfo;
  std::optional<common::WallTime> turn_channel;  // UTC
  std::shared_ptr<UDPSocket> conn;
  // Kept by the receive path; the handshake messages of the cookie round go
  // that way (fallback_connectivity::send_to_endpoint).
  std::optional<CookieWay> cookie_way;

  // A new peer's endpoint: empty poll state, status Unknown, no channel, no conn.
  [[nodiscard]] static Endpoint create(std::string endpoint_id, noise::PeerAddressInfo addressinfo);

  // "Endpoint { endpoint_id: \"..\", addressinfo: PeerAddressInfo { .. }, ..,
  // conn: None }" with `conn` as "None" or "Some(UDPSocket(direct))".
  [[nodiscard]] std::string debug_text() const;
};

}  // namespace glenwick::device

template <>
struct fmt::formatter<glenwick::device::FailoverStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(glenwick::device::FailoverStatus s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(glenwick::device::failover_status_name(s), ctx);
  }
};
