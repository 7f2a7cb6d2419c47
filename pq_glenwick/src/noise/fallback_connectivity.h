#pragma once
// Address fallback: which of a peer's addresses (LAN, public, or relayed on a
// TURN server) and which path (the device's own socket, or the device's TURN
// relay) a datagram to the peer takes, and how that choice follows the control
// plane's recommendation, the echo probes, unanswered handshake initiations and
// the source of the peer's authenticated datagrams (its return address).
//
// Record logic only: every function reads or changes one PeerAddressInfo and
// writes debug lines ("fv2: ..."); no locks, no I/O, the time is passed in.
// The device runs them under the peer endpoint's lock (recommend_address with
// it shared, the others exclusive); the device side (locks, sockets, packet
// size) is device/endpoint_send.h.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/noise/peer_address_info.h"
#include "pq_glenwick/src/noise/version.h"

namespace glenwick::noise::fallback_connectivity {

inline constexpr std::string_view kLogTarget = "glenwick::noise::fallback_connectivity";

// The device's relay protocol setting: 0 none, 1 udp, any other value auto.
enum class RelayMode : uint8_t { None = 0, Udp = 1, Auto = 2 };
[[nodiscard]] RelayMode relay_mode(uint8_t relay_protocol);

// A peer below this version needs the relay to be reached at its public address.
inline constexpr ProtocolVersion kFirstVersionWithoutRelay{3, 6, 0};

// Where a datagram to the peer goes now.
struct Recommendation {
  std::optional<common::SocketAddress> address;  // absent: the peer cannot be reached now
  AddressType address_type = AddressType::None;  // which of the peer's addresses it is
  PathType path = PathType::None;  // Direct: the device's own socket; UdpRelay: its TURN relay
  // A known return address was weighed and the provisional choice kept (the
  // peer tick then starts the fallback afresh).
  bool return_address_ignored = false;

  friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

// The destination for the record under the relay protocol: a provisional
// choice from the detected and the recommended address, then the return
// address where it is newer than that choice's address. `label` names the peer
// in the log lines. Reads the record only.
[[nodiscard]] Recommendation recommend_address(const PeerAddressInfo& record,
                                               std::string_view label, uint8_t relay_protocol);

// Merges a record from the control plane: each of the three addresses, the
// recommendation and the detection that differ are taken over (with their
// update times and last_update := now); a client_version other than 0.0.0 is
// taken over. A changed recommendation also stamps the recommended address's
// update time, so that it outweighs a return address learnt before the
// change. The choice of path, open_public_port, the return address and the
// probe state stay as they are. A recommendation of the relay ends the
// checks of a direct way lost (take_direct_check), and none is found lost
// until a record that recommends something else (relay_advised): the control
// plane has now said where the peer is to be reached.
void update_addressinfo(PeerAddressInfo& record, const PeerAddressInfo& update,
                        common::WallTime now);

// Forgets the detection so that the peer tick probes again: chosen_path and
// detected_use_addr None, no detection time, not probing, no pending probes,
// last_update := now.
void trigger_probe(PeerAddressInfo& record, common::WallTime now);

// Forgets the return address (none, path None, no time), as a change of the
// network does ("fv2: reset return address"), and that the direct way worked
// (direct_worked).
void forget_return_address(PeerAddressInfo& record);

// Initiations that may go unanswered before the way the record reaches the
// peer counts as stale. The tunnel starts a handshake on its own after 15 s
// without hearing from a peer it sends to (KEEPALIVE + REKEY_TIMEOUT), and
// resends the initiation only after REKEY_TIMEOUT (5 s) without a response:
// a resend thus means the peer has stayed silent for about 20 s through our
// data and a whole handshake attempt. A peer that is heard from in between
// (its data, its keepalives, which it sends within 10 s of our data) never
// gets there, so a single lost initiation is not enough.
inline constexpr uint32_t kUnansweredInitiationsBeforeStale = 1;

// A handshake initiation is about to go to the peer. Counts it; when
// kUnansweredInitiationsBeforeStale initiations have gone before it
// unanswered (nothing authenticated came from the peer since: see
// set_return_address) and the record still holds a detection or a return
// address, these are stale and forgotten as after a network change
// (forget_return_address, trigger_probe), once per silence, with one
// "fv2: " line. Then this initiation, the ones after it (advance_recommendation)
// and the peer tick's echo probes look for a way afresh. When the way
// forgotten was direct, the record keeps that it lost its direct way
// (direct_way_lost), for take_direct_check and set_return_address. True when
// it forgot them (the
// caller resets the peer's datagram size, as for a network change). Nothing
// changes while initiations are answered. `label` names the peer in the log
// line.
bool note_initiation(PeerAddressInfo& record, std::string_view label, common::WallTime now);

// The pace of take_direct_check: the first check this long after the peer
// was found relayed, each wait after it twice the one before while the direct
// way stays dead, up to the longest; so a direct way that answers again is
// found within about the longest wait (both ends of a pair check, each on its
// own schedule, and a way back is wanted within 10 s), and a pair that stays
// relayed sends one check a node every 4 s, half a probe a second for the
// pair. A check's request stays valid for the first wait: its answer, a round
// trip on the direct way, takes far less, and so no check is outstanding when
// the next is due.
inline constexpr common::Millis kDirectCheckFirstWait{2000};
inline constexpr common::Millis kDirectCheckLongestWait{4000};

// Whether the peer tick sends one echo request to the peer's direct
// candidate now. Only while the record has lost its direct way (it went
// silent: note_initiation; or, having worked, it went unanswered in a probe
// run that found the peer relayed: record_echo_success) and has since found
// the peer relayed (the detection is the peer's relayed address, or the path
// our relay); the caller asks only while that detection is fresh (otherwise
// a probe run of all routes is due anyway). Requests of a probe run still
// outstanding do not hold a check back. A relay the control plane
// recommended is left alone: nothing is checked until its update. The first
// call after the relay was found schedules the first check; a due check
// schedules the next one (kDirectCheckFirstWait, doubling to
// kDirectCheckLongestWait), and the peer heard directly meanwhile brings it
// forward (set_return_address). A check's answer ends the checks
// (record_echo_success): the pair is direct again.
bool take_direct_check(PeerAddressInfo& record, common::WallTime now);

// After a handshake initiation went out while nothing is detected: moves the
// recommendation to the next candidate (None -> Lan, Lan -> Relay or else
// Public, Public -> Relay, Relay -> Public, each only when that address is
// present). True when it moved. A detected record is left alone.
bool advance_recommendation(PeerAddressInfo& record, common::WallTime now);

// The peer's next datagram size after a handshake initiation: 1472 and more
// -> 900, 900..1471 -> 700, 700..899 -> 400; below 700 unchanged.
[[nodiscard]] uint32_t next_packet_size(uint32_t var_packet_size);

// Records the source of an authenticated datagram (or of a working echo
// probe): the peer was heard from, so no initiation is left unanswered. While
// the record has lost its direct way (direct_way_lost), a datagram straight
// from the peer's LAN or public address into our socket is not taken as the
// way to send by: it
// shows that the peer reaches us, not that we reach it (a path can die in one
// direction only), and our probes found that we do not. The return address
// stays, and the next check of the direct way is brought forward to now, or
// to kDirectCheckFirstWait after the last check when that is later: its
// answer, a round trip, makes the way direct again. Otherwise a new
// address or path triggers a new probe run, except another way between the
// peer's relay and ours while the return address is one too (the peer's own
// address through our relay, its relayed address into our socket or through
// our relay): that changes no network, so the detection stands, and the
// return address moves to it unless it passes both relays where the one in
// use passes one. An IPv4 address
// inside the device's overlay network (`overlay`/`prefix`) is never stored; it
// makes the recommendation Lan. Otherwise the address becomes the return
// address and, where it equals one of the peer's addresses, the recommendation.
void set_return_address(PeerAddressInfo& record, const common::SocketAddress& address,
                        PathType path, const common::IpAddress& overlay, uint8_t prefix,
                        common::WallTime now);

// An echo reply matched `probe`: the address that worked becomes the return
// address (set_return_address, which starts a new run when it changes), then
// the probe's address type becomes the detection and its path the chosen path.
// A run probes its routes in order of preference (direct ones first), and the
// most preferred route that answers wins: the run sends no further requests
// (stop_sending_echo_requests), its requests sent after `probe` and older
// runs' are dropped from the pending probes, and only those sent before it
// stay pending; the run goes on (probing) until they answer (one may still
// take over) or expire. Otherwise the fastest reply would decide, and on a
// path where all routes work a relayed one could win and stay. Every reply
// came back by the way its request went (the peer answers by the way a
// request came), so the route is proved both ways. A direct way that answers
// (the peer's LAN or public address from our own socket) ends the checks of
// a lost direct way and is kept as a direct way that worked (direct_worked).
// A relayed route that answers while a direct request of its run is still
// unanswered loses a direct way that worked (direct_way_lost, unless the
// control plane recommended the relay: relay_advised): the checks start
// (take_direct_check), and should that request still answer, it takes over
// and ends them. A direct way that never worked (a peer only a relay
// reaches) is not checked. Returns the address that worked, if the record
// holds one of the probe's type.
std::optional<common::SocketAddress> record_echo_success(PeerAddressInfo& record,
                                                         const PendingProbePacket& probe,
                                                         const common::IpAddress& overlay,
                                                         uint8_t prefix, common::WallTime now);

// An echo reply that matched no pending probe: ignored while the run goes on;
// after the run ended, no further echo requests are sent in it.
void record_unmatched_echo(PeerAddressInfo& record);

}  // namespace glenwick::noise::fallback_connectivity
