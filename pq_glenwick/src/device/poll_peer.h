#pragma once
// Latency polls of a peer: the answer side. A poll (a type-4 request sent by
// the peer tick) is remembered in the endpoint's pending_poll_packets; its
// reply measures the round trip.
//
// Threads: called by the UDP handler threads while they hold the device lock
// shared, update_lock and the peer lock; takes the peer's endpoint lock.

#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/peer.h"
#include "pq_glenwick/src/noise/probe_message.h"

namespace glenwick::device::poll_peer {

// Matches `reply` to the pending poll with its packet_id, removes that poll and
// stores the round trip (now - the poll's send time, whole milliseconds) as
// the endpoint's latest_measurement_msec, however late it comes. A reply that
// matches no pending poll is ignored ("arrived too late"). A wall clock that
// went back since the poll measures 0, never a wrapped value.
void handle_latency_poll_reply(const Device& device, const Peer& peer,
                               const noise::ProtocolMessageEchoReply& reply);

}  // namespace glenwick::device::poll_peer
