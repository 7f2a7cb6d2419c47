#pragma once
// One peer of the device: its current tunnel, its index, how to reach it, the
// inner source addresses it may send from, and the keys and settings its tunnels
// are built from.
//
// Shared: the device's maps and tables hold std::shared_ptr<RwLock<Peer>>
// (SharedPeer) to the same record, and a peer lives until the last of them and
// of its in-flight users lets go. The outer lock (the peer lock) guards the
// plain fields; after creation only key rotation changes one of them
// (`public_key`, `preshared_key`, `last_key_rotation_stamp`), under the peer
// lock held exclusively. `tunnel`, `endpoint`, `allowed_ips` and
// `var_packet_size` carry their own locks, taken while the peer lock is held
// (shared suffices), in the device's lock order (lock_order.md): the endpoint lock
// or the tunnel slot lock, then the tunnel's own locks; `allowed_ips` and
// `var_packet_size` are leaf locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/secret.h"
#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/allowed_ips.h"
#include "pq_glenwick/src/device/endpoint.h"
#include "pq_glenwick/src/device/endpoint_lock.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/peer_address_info.h"
#include "pq_glenwick/src/noise/tai64n.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {

using SharedTunnel = std::shared_ptr<common::RwLock<noise::Tunn>>;

class Peer {
 public:
  // Largest datagram sent to a new peer (a 1500-byte MTU less IPv4 and UDP
  // headers); lowered on handshake initiations.
  static constexpr uint32_t kInitialPacketSize = 1472;
  // Indices live in the upper 24 bits of every session index.
  static constexpr uint32_t kIndexLimit = uint32_t{1} << 24;

  // The current tunnel; replaced whole by key rotation and tunnel re-creation.
  mutable common::RwLock<SharedTunnel> tunnel;
  uint32_t index = 0;  // below kIndexLimit, unique within the device
  // With the data path's cached direct route (endpoint_lock.h).
  mutable EndpointLock endpoint;
  // The peer's own ranges: inner source addresses accepted from it.
  mutable common::RwLock<AllowedIps<>> allowed_ips;
  mutable common::RwLock<uint32_t> var_packet_size{kInitialPacketSize};
  std::optional<common::SecretArray<32>> preshared_key;                      // as configured
  noise::HandshakeMethod handshake_method = noise::kDefaultHandshakeMethod;  // when added
  noise::CpaKem handshake_cpa_kem = noise::kDefaultCpaKem;                   // when added
  std::optional<handshakecert::PublicKey> public_key;  // key of the device's `peers`
  // Path of the peer's post-quantum public-key file; without it the peer's
  // tunnels speak the classic handshake only.
  std::optional<std::string> pq_public_key;
  // Every registered peer has one.
  std::shared_ptr<const handshakecert::CertPublicKey> cert_public_key;
  std::string name;  // for log texts
  // TAI64N stamp of the newest key-rotation message accepted from this peer.
  // Kept across rotations: a message is applied only when its stamp is newer,
  // so a recorded older message cannot turn the peer back to a retired key.
  std::optional<noise::Tai64N> last_key_rotation_stamp;

  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // --- accessors; the caller holds the peer lock (shared or exclusive) ---

  // A copy of the endpoint's id, under the endpoint read lock.
  [[nodiscard]] std::string endpoint_id() const;
  // A deep copy of the endpoint's address record, under the endpoint read lock.
  [[nodiscard]] noise::PeerAddressInfo addressinfo() const;
  // The tunnel in the slot, under the slot read lock.
  [[nodiscard]] SharedTunnel current_tunnel() const;
  // Empties all eight session slots of the current tunnel and nothing else:
  // write-locks the slot, read-locks the tunnel.
  void expire_session() const;
  // Where a datagram to this peer goes now: the address fallback's
  // recommendation over the endpoint's address record (read-locks the
  // endpoint) under the device's relay protocol. Its log lines name the peer
  // by `name` when `for_sending` (the packet send path), else by "(api) " and
  // the name (status report, peer tick, packet matching, keep-alive).
  [[nodiscard]] noise::fallback_connectivity::Recommendation recommendation(
      uint8_t relay_protocol, bool for_sending) const;
  // The recommendation's address; none when the peer cannot be reached now.
  [[nodiscard]] std::optional<common::SocketAddress> packet_addr(uint8_t relay_protocol,
                                                                 bool for_sending) const;
  // Makes the current tunnel send its first persistent keepalive again at its
  // next timer step (after an address update): write-locks the slot and the
  // tunnel.
  void request_keepalive() const;

  // "Peer { tunnel: .., index: 3, endpoint: Endpoint { .. }, allowed_ips:
  // AllowedIP list, var_packet_size: 1472, preshared_key: Some((Secret key)),
  // .. }", fields in declaration order; the preshared key is never shown.
  [[nodiscard]] std::string debug_text() const;
};

using SharedPeer = std::shared_ptr<common::RwLock<Peer>>;

}  // namespace glenwick::device
