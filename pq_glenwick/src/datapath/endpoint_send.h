#pragma once
// Sending to a peer's endpoint and keeping its address choice current: the
// device side of the address fallback (noise/fallback_connectivity.h holds the
// record logic) and the fragmenting send of handshake messages.
//
// Callers hold the device lock and the peer lock (shared suffices). These
// functions take the peer's endpoint lock and its var_packet_size lock one at
// a time, and the device's fragment_size and fragment-sequence locks as leaf
// locks; no lock is held while a datagram is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/peer.h"
#include "pq_glenwick/src/device/udp_socket.h"
#include "pq_glenwick/src/noise/peer_address_info.h"
#include "pq_glenwick/src/noise/probe_message.h"

namespace glenwick::device {

// The way a datagram came: its source, through our relay or into one of our
// own sockets.
struct ArrivalWay {
  common::SocketAddress source;
  bool relayed = false;
};

// Sends one packet to `destination` through `connection` (direct or relayed),
// cut into fragments when it is a handshake message longer than the peer's
// maximum datagram size (1472 for a peer below 3.7.0, else the device's
// fragment_size when set, 65535 when that is 0, else the peer's
// var_packet_size). A maximum too small for any piece size, or a message that
// would need more than eight pieces, goes whole. Fragment checksums are keyed
// with the peer's certificate key. Nothing is sent without a connection or for
// an empty packet; send results are not looked at.
void send_fragmented(const Device& device, std::span<const uint8_t> packet, const Peer& peer,
                     const std::shared_ptr<UDPSocket>& connection,
                     const common::SocketAddress& destination);

namespace fallback_connectivity {

// Merges a record from the control plane into the peer's endpoint (text API,
// peer update); see noise::fallback_connectivity::update_addressinfo.
void update_addressinfo(const Peer& peer, const noise::PeerAddressInfo& update,
                        common::WallTime now);

// How long after the peer's cookie reply our handshake messages to it keep
// the way that reply came by (CookieWay): the retry REKEY_TIMEOUT after the
// initiation the cookie answered, and, when our own load check answered the
// peer's response to that retry with a cookie of ours, the retry after that,
// each on a peer tick (every 250 ms), with a second to spare.
inline constexpr common::Nanos kCookieRound = 2 * noise::Tunn::kRekeyTimeout + common::Seconds(1);

// A cookie reply from the peer that its tunnel took, from `source` by `path`:
// kept as the peer's CookieWay (under the endpoint lock, keeping the route).
void note_cookie_way(const Device& device, const Peer& peer, const common::SocketAddress& source,
                     noise::PathType path);

// Sends one datagram to the peer at the recommended address. Without an
// address it is dropped (error line). A handshake initiation (first byte 1 or
// 141) that follows an unanswered one first forgets the detection and the
// return address as a network change does (noise::fallback_connectivity::
// note_initiation; var_packet_size back to 1472). An initiation sent while
// nothing is detected moves the recommendation on and steps the peer's
// var_packet_size down (1472 -> 900 -> 700 -> 400); the datagram itself
// still goes to the address chosen before. It goes through
// the device's relay under relay protocol udp, or auto when the choice is not
// the LAN address and its path is the relay, if the device has a relay
// transport; otherwise directly, from the listen socket of the destination's
// address family (dropped when the device has none). A handshake message
// (initiation or response) sent within kCookieRound of a cookie reply from
// the peer goes to where that reply came from, by the path it came by,
// instead (the bookkeeping of an initiation is the same): the peer takes its
// mac2 only from the address it made the cookie for.
void send_to_endpoint(const Device& device, const Peer& peer, std::span<const uint8_t> datagram);

// send_to_endpoint for data datagrams (type 4, never fragmented), all to the
// address recommended once for the lot: through the relay one by one as
// send_to_endpoint would, directly with one UDPSocket::send_batch. The same
// log lines per datagram as send_to_endpoint.
void send_data_to_endpoint(const Device& device, const Peer& peer,
                           std::span<const std::span<const uint8_t>> datagrams);

// Where send_data_to_endpoint sends directly: one of the device's listen
// sockets, alive while the caller holds the device lock.
using DirectDataRoute = EndpointLock::DirectRoute;
// send_data_to_endpoint but for the direct send itself: its choice, log lines
// and relayed sends; returns the socket and address the datagrams go to
// directly (the caller sends them with UDPSocket::send_batch), none when
// they went through the relay or nowhere. A direct choice is kept in the
// peer's endpoint lock and taken from there while neither the endpoint nor
// the device's route settings changed (and no debug line of the choice is
// wanted), without looking at the address record again.
[[nodiscard]] std::optional<DirectDataRoute> route_data_to_endpoint(
    const Device& device, const Peer& peer, std::span<const std::span<const uint8_t>> datagrams);

// send_to_endpoint for each datagram, in order.
void send_packets_to_endpoint(const Device& device, const Peer& peer,
                              const std::vector<std::vector<uint8_t>>& datagrams);

// An echo reply from the peer, matched to a pending echo probe by packet_id:
// the probe's address type and path become the detection and the chosen
// path, and its address the return address. A reply that came over the
// network (`came`) counts only when it came back by the way its request
// went: from the address the request went to, through our relay when the
// request went through it, else into our own socket. So only a round trip
// on that one way proves it, whatever way the peer answers by (one that
// answers by its own current way would otherwise pass a way that carries
// our direction only); a reply by another way is ignored, its request stays
// pending. Replies that match nothing only end a finished probe run.
void handle_echo_reply(const Device& device, const Peer& peer,
                       const noise::ProtocolMessageEchoReply& reply,
                       const std::optional<ArrivalWay>& came);

}  // namespace fallback_connectivity
}  // namespace glenwick::device
