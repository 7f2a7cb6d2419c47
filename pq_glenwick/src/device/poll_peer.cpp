/*
 * Turns an echo reply into a round-trip time. The reply's packet_id picks the pending poll under
 * the endpoint's write lock, and that poll's stored send time is subtracted from the wall clock.
 */
#include "pq_glenwick/src/device/poll_peer.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device::poll_peer {

void handle_latency_poll_reply(const Device& device, const Peer& peer,
                               const noise::ProtocolMessageEchoReply& reply) {
  if (common::log::enabled(common::log::Level::Debug, kPollPeerTarget)) {
    common::log::debug(kPollPeerTarget, "{} processing latency poll reply {} from peer {}",
                       device.name(), reply.debug_text(), peer.name);
  }
  // Read before the endpoint lock is taken, so waiting for that lock does not count as latency.
  const int64_t now_micros =
      std::chrono::duration_cast<std::chrono::microseconds>(device.clock().wall_now()).count();
  auto e = peer.endpoint.write_keeping_route();
  auto& pending = e->latencyinfo.pending_poll_packets;
  const auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const auto& p) { return p.packet_id == reply.packet_id; });
  if (it == pending.end()) {
    common::log::debug(kPollPeerTarget, "Latency poll response arrived too late, ignoring");
    return;
  }
  const int64_t elapsed_micros = now_micros - static_cast<int64_t>(it->sent_micros);
  // The erase invalidates `it`, so sent_micros has to be read first.
  pending.erase(it);
  // Division truncates: 1,999 microseconds give 1 ms, 999 give 0. The clamp must come before the
  // unsigned cast.
  const uint64_t measured = static_cast<uint64_t>(std::max<int64_t>(elapsed_micros / 1000, 0));
  e->latencyinfo.latest_measurement_msec = measured;
  common::log::debug(kPollPeerTarget, "{} latest latency measurement is Some({}) msec", peer.name,
                     measured);
}

}  // namespace glenwick::device::poll_peer
