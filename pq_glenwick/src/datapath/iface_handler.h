#pragma once
// The interface handler: the outbound half of the data path. One thread per
// device reads the IP packets the host writes into the tunnel interface, finds
// the peers that must carry each one (unicast by longest-prefix match on the
// peers' allowed IPs, multicast by the group's listeners when forwarding is
// on), encrypts it with each peer's tunnel and sends what the tunnel yields to
// the peer's endpoint.
//
// Threads: register_iface_handler is the body of that thread; the other
// functions are its steps (and are called directly by tests). Locks, in the
// device's order: the device lock shared per packet (never across a read of
// the interface), the multicast database exclusively only while a peer list is
// built, then a peer shared, its tunnel slot shared and its tunnel
// exclusively around the encapsulation; no tunnel lock is held while sending.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/ip_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/peer.h"
#include "pq_glenwick/src/noise/tunn_result.h"

namespace glenwick::device {

// Packets read between two looks at the running flag and the LAN address.
inline constexpr uint32_t kIfaceBatch = 100;

// The destination of an IP packet: bytes 16-19 of an IPv4 packet of at least
// 20 bytes, bytes 24-39 of an IPv6 packet of at least 40 bytes (by the version
// nibble); none for anything else, the empty packet included.
[[nodiscard]] std::optional<common::IpAddress> packet_destination(std::span<const uint8_t> packet);

// The peers that must carry a packet to `destination`, in order, into `out`
// (cleared first). Unicast: the owner of the most specific allowed range, if
// any. Multicast (224.0.0.0/4, ff00::/8): nothing while multicast forwarding
// is off, else each listener of the group that is a peer, in the listeners'
// order (a listener without a peer is logged at Error and skipped); the
// allowed ranges play no part. The caller holds the device lock shared.
void outbound_peers(const Device& device, const common::IpAddress& destination,
                    std::vector<SharedPeer>& out);

// Encrypts one packet from the interface for `peer` (as user data) and carries
// out the result. `out` holds 65535 bytes. The caller holds the device lock
// and the peer lock shared.
void send_to_peer(const Device& device, const Peer& peer, std::span<const uint8_t> packet,
                  std::span<uint8_t> out);

// The data datagrams (type 4) the interface handler encrypted for one peer
// and has not sent yet: sent together (fallback_connectivity::
// route_data_to_endpoint, then one UDPSocket::send_batch) when the peer
// changes, another result of the same peer must keep its place behind them,
// the batch is full, or before the handler reads on.
class DataSendBatch {
 public:
  static constexpr size_t kMaxDatagrams = 64;

  [[nodiscard]] bool empty() const { return spans_.empty(); }
  [[nodiscard]] bool full() const { return spans_.size() >= kMaxDatagrams; }
  [[nodiscard]] bool holds(const SharedPeer& peer) const { return peer_ == peer; }
  // Holds a copy of `datagram` for `peer` (the batch holds one peer's only).
  void add(const SharedPeer& peer, std::span<const uint8_t> datagram);
  // Sends what is held; the caller holds the device lock shared and that
  // peer's lock (shared), or, in the second form, no peer lock.
  void send(const Device& device, const Peer& peer);
  void send(const Device& device);

 private:
  SharedPeer peer_;
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// send_to_peer for the handler's burst: a data datagram joins `batch`; any
// other result first sends what `batch` holds, then is carried out as
// send_to_peer does. The caller holds the device lock and `peer`'s lock
// shared, and `batch` holds nothing for another peer.
void send_to_peer_batched(const Device& device, const SharedPeer& shared, const Peer& peer,
                          std::span<const uint8_t> packet, std::span<uint8_t> out,
                          DataSendBatch& batch);

// What an encapsulation result asks for: datagrams go to the peer's endpoint
// (a list in its order), probe requests are answered, probe replies matched;
// Done, Err and StunPacket need nothing. Results that only the receive path
// produces are logged at Error and dropped.
void act_on_encapsulation(const Device& device, const Peer& peer, const noise::TunnResult& result);

// Body of the interface handler thread: runs until the device stops running.
// With offloads, the passes of the device's send lanes (run_send_lanes:
// DeviceConfig::lanes threads that take turns at the interface, each sealing
// and sending bursts of its own). Otherwise the plain path: reads nothing
// while the device has no LAN address (looks again every 25 ms); then reads
// batches of up to kIfaceBatch whole packets (up to 65535 bytes, whatever the
// interface's MTU is now), each sealed and sent as it comes, looking at the
// running flag and the LAN address between batches. A packet without a
// destination ends its batch; a read error too, silently for a time-out or
// an interruption, else logged, and then the handler waits 100 ms before
// reading again (a broken interface must not spin the thread). Returns after
// its shutdown line.
void register_iface_handler(std::shared_ptr<const common::RwLock<Device>> device);

}  // namespace glenwick::device
