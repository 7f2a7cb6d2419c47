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
#include "pq_glenwick/src/device/crypto_pool.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/ordered_worker.h"
#include "pq_glenwick/src/device/tun_offload.h"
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
// send_data_to_endpoint) when the peer changes, another result of the same
// peer must keep its place behind them, the batch is full, or before the
// handler waits for the interface or looks at the device's flags.
class DataSendBatch {
 public:
  static constexpr size_t kMaxDatagrams = 64;
  // Fewer datagrams are sent on the caller's thread while the send worker is
  // idle: a lone packet never waits for another thread to wake.
  static constexpr size_t kMinHandOff = 8;

  // A burst handed to the send worker: the datagrams end to end, for one
  // socket and address.
  struct Burst {
    std::shared_ptr<UDPSocket> socket;
    common::SocketAddress destination;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> spans;
  };
  using Worker = OrderedWorker<Burst>;
  // Sends a burst (the send worker's handler).
  static void send_burst(Burst& burst);

  // With `worker`, direct sends of kMinHandOff datagrams or more (or while it
  // is still busy) go to it, in order, and the caller goes on; the rest are
  // made on the caller's thread.
  explicit DataSendBatch(Worker* worker = nullptr) : worker_(worker) {}

  [[nodiscard]] bool empty() const { return spans_.empty(); }
  [[nodiscard]] bool full() const { return spans_.size() >= kMaxDatagrams; }
  [[nodiscard]] bool holds(const SharedPeer& peer) const { return peer_ == peer; }
  // Holds a copy of `datagram` for `peer` (the batch holds one peer's only).
  void add(const SharedPeer& peer, std::span<const uint8_t> datagram);
  // Sends what is held; the caller holds the device lock shared and that
  // peer's lock (shared), or, in the second form, no peer lock.
  void send(const Device& device, const Peer& peer);
  void send(const Device& device);
  // Waits until the send worker has sent everything handed to it: what the
  // caller sends itself next comes after it on the wire.
  void drain() const {
    if (worker_ != nullptr) worker_->drain();
  }

 private:
  Worker* worker_;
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

// The parallel send path: the packets the interface handler read in a row,
// handled together. Their peers are found and each packet's counter taken
// from the peer's current session in the order the packets came (with the
// timers and counters encapsulation updates); the CryptoPool seals them all
// at once; then the datagrams join the send batch in that same order, so a
// peer's datagrams leave in the order of their packets and counters. A
// packet for many peers (a multicast group's listeners) is sealed for each:
// such a burst is sealed and sent in parts of at most kMaxPackets seals, so
// its memory stays that of a burst of packets for one peer each. A
// packet a peer has no current session for (or whose session is used up)
// takes send_to_peer_batched in its place in the order.
class OutboundBurst {
 public:
  static constexpr size_t kMaxPackets = 128;

  [[nodiscard]] bool empty() const { return packets_.packets.empty(); }
  // Whether the next packet must wait for handle().
  [[nodiscard]] bool full() const {
    return packets_.packets.size() >= kMaxPackets || packets_.bytes.size() >= kMaxBytes;
  }
  // Copies a packet that has a destination (packet_destination).
  void add(std::span<const uint8_t> packet);
  // Handles every packet held, under the shared device lock, and empties the
  // burst. `out` holds 65535 bytes (send_to_peer_batched's).
  void handle(const common::RwLock<Device>& device, DataSendBatch& batch, CryptoPool& pool,
              std::span<uint8_t> out);

  // What the burst's buffers hold (they keep their size from burst to
  // burst): about what a full burst of packets for one peer each needs,
  // whatever the number of peers a packet goes to (and a pointer per
  // listener of the largest multicast group).
  [[nodiscard]] size_t buffer_bytes() const;

 private:
  static constexpr size_t kMaxBytes = 256 * 1024;
  // The most a full burst of packets for one peer each seals: its packets
  // (the last one may take it past kMaxBytes) and a header and tag each.
  static constexpr size_t kMaxSealedBytes =
      kMaxBytes + 65535 + kMaxPackets * noise::kDataOverhead;
  struct Job {
    SharedPeer peer;
    uint32_t packet = 0;  // in packets_
    std::optional<noise::Tunn::CurrentSeal> seal;
    std::span<uint8_t> sealed;  // in sealed_, once sealed
  };

  // Seals the jobs gathered (`sealed_bytes` between them) on the pool and
  // sends them in their order; empties jobs_.
  void seal_and_send(const Device& d, DataSendBatch& batch, CryptoPool& pool,
                     std::span<uint8_t> out, size_t sealed_bytes);

  offload::PacketList packets_;
  std::vector<Job> jobs_;
  std::vector<SharedPeer> peers_;
  std::vector<uint8_t> sealed_;
};

// What an encapsulation result asks for: datagrams go to the peer's endpoint
// (a list in its order), probe requests are answered, probe replies matched;
// Done, Err and StunPacket need nothing. Results that only the receive path
// produces are logged at Error and dropped.
void act_on_encapsulation(const Device& device, const Peer& peer, const noise::TunnResult& result);

// Body of the interface handler thread: runs until the device stops running.
// Reads nothing while the device has no LAN address (looks again every
// 25 ms); then reads batches of up to kIfaceBatch whole packets (up to
// 65535 bytes, whatever the interface's MTU is now), looking at the running
// flag and the LAN address between batches. Data datagrams for one peer go
// out together (DataSendBatch), at the latest before a read that waits; on a
// device with offloads and more than one core, a send worker thread of the
// handler's own makes the send system calls of larger bursts (and the
// receive work the kernel runs inline in them) while the handler reads and
// seals the next one, and where the device has crypto helpers
// (DeviceConfig::crypto_helpers, or as many as pay on this machine) the
// packets read in a row are sealed together on several cores
// (OutboundBurst, CryptoPool). A packet without a destination ends its batch; a read error too,
// silently for a time-out or an interruption, else logged, and then the
// handler waits 100 ms before reading again (a broken interface must not spin
// the thread). Returns after its shutdown line.
void register_iface_handler(std::shared_ptr<const common::RwLock<Device>> device);

}  // namespace glenwick::device
