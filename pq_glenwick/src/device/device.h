#pragma once
// The tunnel device: owns every peer, the tables that find a peer by key, index, certificate,
// certificate hash, endpoint id or address range, and the device's own keys. Peer management
// (update_peer, rotate_peer_key, recreate_peer_tunnels, set_key) is in peer_update.cpp.
//
// Threads, what each lock guards and the lock order every thread of the
// engine follows: lock_order.md next to this file.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/log_throttle.h"
#include "common/random.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/datapath/lane_turns.h"
#include "pq_glenwick/src/device/allowed_ips.h"
#include "pq_glenwick/src/device/device_config.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/device/peer.h"
#include "pq_glenwick/src/device/peer_key.h"
#include "pq_glenwick/src/device/peer_update.h"
#include "pq_glenwick/src/device/stun_vote.h"
#include "pq_glenwick/src/device/tun_socket.h"
#include "pq_glenwick/src/device/turn_relay.h"
#include "pq_glenwick/src/device/udp_socket.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/fragment.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/membership_database.h"
#include "pq_glenwick/src/noise/multicast_membership.h"
#include "pq_glenwick/src/noise/multicast_membership_message.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/pq_handshake.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/rate_limiter.h"
#include "pq_glenwick/src/noise/stunlib.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {

struct ReceiveBuffers;  // udp_handler.h
struct ReceiveBurst;    // udp_handler.h
class HandshakeQueue;   // handshake_queue.h

// Relay protocol setting: 0 none, 1 udp, any other value auto. "none", "udp",
// "auto".
[[nodiscard]] std::string_view protocol_to_string(uint8_t relay_protocol);

class Device {
 public:
  using PeerMap = std::unordered_map<PeerKey, SharedPeer, PeerKeyHash>;
  using CertKey = std::array<uint8_t, 32>;   // certificate public key content
  using CertHash = std::array<uint8_t, 16>;  // cert_hash of that content
  using PeersByCertHash = std::map<CertHash, SharedPeer>;

  // Handshake messages per reset period of the device-wide rate limiter.
  static constexpr uint64_t kDeviceRateLimit = 100;
  static constexpr uint8_t kRelayProtocolNone = 0;
  static constexpr uint8_t kRelayProtocolUdp = 1;
  static constexpr std::string_view kHandshakeMethodSetting = "P2P_HANDSHAKE_METHOD";
  static constexpr std::string_view kCpaKemSetting = "P2P_HANDSHAKE_CPA_KEM";

  // The state the device handle builds: no peers, no keys, no certificate, no
  // post-quantum key, no rate limiter, empty encryption settings, next index 0,
  // relay protocol none, running, an empty multicast database, fragment_size
  // unset, the overlay network 100.64.0.0/10, no transports, no addresses of
  // its own, an empty STUN record with the default realm. `clock` and
  // `random` must outlive the device and every tunnel it builds.
  Device(std::string name, uint32_t mtu, const common::Clock& clock, common::RandomSource& random);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --------------------------------------------------------- peer management
  // (peer_update.cpp)

  // Removes a peer (update.remove), replaces a peer's allowed IPs
  // (update.replace_allowed_ips, the peer found by its certificate) or adds a
  // new peer. Outcomes are logged. A refused add registers nothing and returns
  // its reason, one of: "Modifying existing peers is not yet supported. Remove
  // and add again instead.", "Too many peers created", "Private key must be set
  // first", "Peer demands PQ, local PQ private key must be set first", or the
  // tunnel's own error text. Removing an unknown key, an update without peer
  // certificate and replacing the ranges of an unknown certificate change
  // nothing and succeed. Needs the device lock exclusively.
  [[nodiscard]] common::Status update_peer(PeerUpdate update);

  // An add in two steps, so that the text API builds the new peer without the
  // exclusive device lock. prepare_peer runs the add's checks, spends the
  // index and builds the peer with its tunnel (refusals as update_peer's); it
  // runs under the shared device lock on the text API's thread, the only one
  // that adds or removes peers, so what it checked still holds at the commit.
  // `replacing`: built ahead of a replace of every peer, so a key that a
  // current peer holds is no refusal here (the commit refuses a key still
  // held then). commit_peer registers the peer under the exclusive device
  // lock, refusing a key that a rotation has given to another peer in between.
  struct PreparedPeer {
    SharedPeer peer;
    handshakecert::PublicKey public_key;
    std::shared_ptr<const handshakecert::CertPublicKey> cert;
    uint32_t index = 0;
    std::vector<AllowedIp> allowed_ips;
    std::string endpoint_id;
    std::string name;
  };
  [[nodiscard]] common::Result<PreparedPeer> prepare_peer(PeerUpdate update,
                                                          bool replacing = false) const;
  [[nodiscard]] common::Status commit_peer(PreparedPeer prepared);

  // What builds the peers' tunnels (Tunn::open with the device's clock and
  // random source unless replaced; tests replace it to make a build fail).
  using TunnelOpener = std::function<common::Result<SharedTunnel>(noise::TunnConfig)>;
  void set_tunnel_opener(TunnelOpener opener) { tunnel_opener_ = std::move(opener); }

  // Gives the peer with this certificate a new X25519 public key: a new tunnel
  // that shares the current tunnel's eight session slots, chains its sessions
  // (so traffic keeps flowing until the first handshake under the new key) and
  // takes over its queue. A peer never rotates back to the key its current
  // tunnel has just chained, nor to a key another peer holds. The preshared key
  // is `preshared_key` when given (and then kept in the peer record), else the
  // peer record's own. Early exits change nothing and are logged at Debug.
  // Runs under the shared device lock.
  void rotate_peer_key(const handshakecert::CertPublicKey& cert,
                       const handshakecert::PublicKey& new_key,
                       const std::optional<common::SecretArray<32>>& preshared_key) const;

  // A received key-rotation message (type 128), as the receive path hands it
  // over: ignored without a local post-quantum private key ("pq priv key not
  // set") or when it does not verify against the certificate registered for
  // its sender; otherwise applied with apply_key_rotation. Runs under the
  // shared device lock, without update_lock_ and without peers_by_cert_hash_.
  void handle_key_rotation_message(const noise::MulticastMembershipMessage& message) const;

  // A verified key-rotation message: rotates the peer with that certificate to
  // the announced key, but only when the message's stamp is newer than the last
  // one accepted from that peer; an older or equal stamp is ignored with a log
  // line (the signature covers the stamp, so a recorded message still verifies).
  // An announcement of the key the peer already has only advances the stamp.
  // Runs under the shared device lock.
  void apply_key_rotation(const noise::AnonMembership& announcement) const;

  // Installs a new static private key: a new device-wide rate limiter and a new
  // tunnel for every peer, each chaining its predecessor's sessions. When the
  // device has no certificate or a peer has none, nothing changes
  // (CertRequired). A peer whose new tunnel cannot be built keeps its current
  // one (logged) and the others change. The key already installed: success at
  // once. Needs the device lock exclusively.
  [[nodiscard]] common::Result<void, DeviceError> recreate_peer_tunnels(
      std::span<const uint8_t, 32> private_key);

  // Peers removed so far (remove_peer, remove_all_peers): the text API
  // hands memory back after a command that removed many.
  [[nodiscard]] uint64_t peers_removed() const { return peers_removed_.load(); }

  // Drops every peer: the peer map and every table that finds a peer, the
  // address ranges included. Sessions are not expired first; the tunnels go
  // with their last holder. The index counter keeps counting. Needs the device
  // lock exclusively.
  void remove_all_peers();

  // Makes `key` the device's post-quantum private key and gives it to every
  // tunnel built with one; a tunnel whose copy changes loses its sessions
  // (they were keyed under the old key). Needs the device lock exclusively.
  void install_pq_private_key(std::shared_ptr<const common::SecretBytes> key);

  // Installs the device's handshake certificate and hands it to every peer's
  // tunnel. A certificate whose public half is not the Ed25519 key of its
  // private half is refused and changes nothing. Needs the device lock
  // exclusively.
  [[nodiscard]] common::Status set_key(std::shared_ptr<const handshakecert::HandshakeCert> cert);

  // --------------------------------------------------------------- lookups
  // Each takes only the map's own lock (if any) and returns a reference that
  // stays valid after the lock is gone.

  [[nodiscard]] SharedPeer find_peer(const handshakecert::PublicKey& key) const;
  [[nodiscard]] SharedPeer find_peer_by_index(uint32_t index) const;
  [[nodiscard]] SharedPeer find_peer_by_cert(const CertKey& content) const;
  [[nodiscard]] SharedPeer find_peer_by_cert_hash(const CertHash& hash) const;
  [[nodiscard]] SharedPeer find_peer_by_endpoint_id(const std::string& endpoint_id) const;
  // The peer owning the most specific range that holds `addr`.
  [[nodiscard]] SharedPeer find_peer_by_ip(const common::IpAddress& addr) const;

  // The registry maps, for the receive path and the text API.
  [[nodiscard]] common::RwLock<PeerMap>& peers() const { return peers_; }
  [[nodiscard]] common::RwLock<PeersByCertHash>& peers_by_cert_hash() const {
    return peers_by_cert_hash_;
  }
  [[nodiscard]] const std::unordered_map<uint32_t, SharedPeer>& peers_by_idx() const {
    return peers_by_idx_;
  }
  [[nodiscard]] const std::map<CertKey, SharedPeer>& peers_by_cert() const {
    return peers_by_cert_;
  }
  [[nodiscard]] const std::unordered_map<std::string, SharedPeer>& peers_by_endpoint_id() const {
    return peers_by_endpoint_id_;
  }
  [[nodiscard]] const AllowedIps<SharedPeer>& peers_by_ip() const { return peers_by_ip_; }
  [[nodiscard]] common::Mutex<>& update_lock() const { return update_lock_; }

  // The membership readers' view of peers_by_cert_hash_: each lookup takes the
  // map's read lock, then the peer's read lock while it copies the certificate
  // key out.
  [[nodiscard]] noise::PeerCertFinder cert_finder() const;
  // The same lookup in a map whose lock the caller already holds.
  [[nodiscard]] static noise::PeerCertLookup lookup_cert(const PeersByCertHash& map,
                                                         const CertHash& hash);
  // The key the membership messages for this device are sealed to: the
  // certificate's public key, or 32 bytes of 0xff without a certificate.
  [[nodiscard]] std::array<uint8_t, 32> handshake_key() const;

  // ------------------------------------------------- received packets
  // (peer_lookup.cpp)

  // The peer a verified packet comes from, found the way its responder would:
  //   - a classic initiation by opening its static key with our static key
  //     pair and looking that key up in `peers` (compared as a field element,
  //     in constant time);
  //   - a pq35/post35 initiation by decapsulating its McEliece ciphertext with
  //     our pq_private_key, opening its identity block under `handshake_key`
  //     (our certificate key, else our static public key) and looking the
  //     cert_hash up in `peers_by_cert_hash`; the decapsulation comes back with
  //     the peer, for the tunnel's own acceptance of the initiation;
  //   - responses, cookie replies, data and protocol data by the upper 24 bits
  //     of their receiver index;
  //   - a signed membership message (type 129) yields no peer: once verified it
  //     is applied to the multicast database here;
  //   - an anonymous membership message (type 128) yields no peer.
  // Every failure is "no peer", with no state changed; the lookups log no
  // failure (the membership reader logs its own). The caller holds the shared
  // device lock, update_lock_, and `peers` and `peers_by_cert_hash` (the maps
  // passed in) shared; the peer stays in the maps only while it holds them.
  // Takes the multicast database's lock (type 129), then the signer's peer
  // lock.
  struct PacketPeer {
    SharedPeer peer;  // null: no peer
    std::optional<noise::McElieceDecapsulation> decapsulation;
  };
  [[nodiscard]] PacketPeer peer_for_packet(const noise::ParsedPacket& packet,
                                           const handshakecert::PrivateKey& static_private,
                                           const handshakecert::PublicKey& static_public,
                                           std::span<const uint8_t, 32> handshake_key,
                                           const PeerMap& peers,
                                           const PeersByCertHash& peers_by_cert_hash) const;

  // ------------------------------------------------ STUN and public address
  // (device_stun.cpp; the tables are in stun_vote.h). Each runs under the
  // shared device lock.

  // Append now (UTC) to stun_request_times / stun_response_times, keeping 20 s.
  void record_stun_request() const;
  void record_stun_response() const;

  // Sends a request to `server` with `send` (true: it went out) and keeps its
  // time (stun_servers_requested, stun_requests_by_ip). The time is written
  // before `send` runs: the caller holds stun_request_info_ exclusively, and
  // a reply is checked under that lock too, so a reply quicker than the
  // sending thread still finds the time of the request it answers, never an
  // earlier request's or none. A send that failed gives the tables back
  // their earlier times.
  [[nodiscard]] bool send_stamped_stun_request(const common::SocketAddress& server,
                                               const std::function<bool()>& send) const;

  // A STUN server at `server` answered with an error and a new nonce (or with
  // no usable mapped address): send it a new request at once through the
  // direct transport the answer came in on, with the stored credentials and
  // that nonce. Nothing is sent for an answer that came through the relay.
  void handle_stun_stale_nonce(const common::SocketAddress& server, UDPSocket& transport) const;

  // An accepted STUN reply from `server` (whose IP is `server_ip`) that saw us
  // at `mapped_address`: updates the server's latency, the relay-server
  // ranking and, when a request to the server was recorded, the vote. A new
  // public address points the global keep-alive at `server_ip`:3478 and makes
  // every peer probe its addresses afresh. Takes update_lock_ and the peers
  // map for that last step; the caller holds neither.
  void handle_stun_reply(const common::SocketAddress& server, const common::IpAddress& server_ip,
                         const common::SocketAddress& mapped_address) const;

  [[nodiscard]] const StunBook& stun() const { return stun_; }
  // Each under its own lock; written by the vote and by the text API.
  // True while the public address is known by its IP only.
  [[nodiscard]] common::RwLock<bool>& relay_required() const { return relay_required_; }
  [[nodiscard]] common::RwLock<std::optional<common::SocketAddress>>& global_keepalive_addr()
      const {
    return global_keepalive_addr_;
  }
  // UTC time of the last change of the public address; none before the first.
  [[nodiscard]] common::RwLock<std::optional<common::WallTime>>& public_address_changed_at()
      const {
    return public_address_changed_at_;
  }

  // ------------------------------------------------------------ device state

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool running() const { return running_.load(); }
  // Cleared by the device handle, under the exclusive device lock.
  void stop() { running_.store(false); }

  // Position of the device's entry in the device registry (device_registry.h).
  [[nodiscard]] uint32_t device_index() const { return device_index_; }
  void set_device_index(uint32_t index) { device_index_ = index; }
  // The construction record, and the DNS address copied from it (under its
  // lock) when the record was set.
  [[nodiscard]] const DeviceConfig& config() const { return config_; }
  [[nodiscard]] const std::optional<common::SocketAddress>& dns_address() const {
    return dns_address_;
  }
  void set_config(DeviceConfig config) {
    dns_address_ = *config.dns_address->read();
    interface_source_ =
        config.offloads
            ? std::make_shared<LaneSource>(config.lanes.value_or(lanes_for_this_machine()))
            : nullptr;
    config_ = std::move(config);
  }
  // With offloads, the interface's lane source (lane_turns.h): its turns and
  // locks, shared by the send lanes and by the receive lanes that send what
  // their writes drew from the host at once. Made with the record; none
  // without offloads. The source itself is thread-safe.
  [[nodiscard]] const std::shared_ptr<LaneSource>& interface_source() const {
    return interface_source_;
  }
  // Whether multicast packets from the interface go to the peers listed as
  // the group's listeners (else they are dropped).
  [[nodiscard]] bool multicast_forwarding() const { return multicast_forwarding_; }
  void set_multicast_forwarding(bool on) { multicast_forwarding_ = on; }
  // Whether the device serves as the Pyxo gateway (text API "pyxo_gateway").
  [[nodiscard]] bool pyxo_gateway() const { return pyxo_gateway_; }
  void set_pyxo_gateway(bool on) { pyxo_gateway_ = on; }

  [[nodiscard]] const std::shared_ptr<const handshakecert::PrivateKey>& private_key() const {
    return private_key_;
  }
  [[nodiscard]] const std::optional<handshakecert::PublicKey>& public_key() const {
    return public_key_;
  }
  [[nodiscard]] const std::shared_ptr<const handshakecert::HandshakeCert>& host_cert() const {
    return host_cert_;
  }
  [[nodiscard]] const std::shared_ptr<const common::SecretBytes>& pq_private_key() const {
    return pq_private_key_;
  }
  void set_pq_private_key(std::shared_ptr<const common::SecretBytes> key) {
    pq_private_key_ = std::move(key);
  }
  [[nodiscard]] const std::shared_ptr<noise::RateLimiter>& rate_limiter() const {
    return rate_limiter_;
  }

  // Encryption settings, one "keytype=value" per text API line.
  [[nodiscard]] const std::map<std::string, std::string>& encryption() const { return encryption_; }
  void set_encryption(std::string key, std::string value) {
    encryption_[std::move(key)] = std::move(value);
  }
  void remove_encryption(const std::string& key) { encryption_.erase(key); }
  // P2P_HANDSHAKE_METHOD and P2P_HANDSHAKE_CPA_KEM; absent: QuillfernPQ, Kyber768.
  [[nodiscard]] noise::HandshakeMethod handshake_method() const;
  [[nodiscard]] noise::CpaKem handshake_cpa_kem() const;

  [[nodiscard]] uint32_t next_index() const { return next_index_; }
  [[nodiscard]] uint8_t relay_protocol() const { return relay_protocol_; }
  void set_relay_protocol(uint8_t protocol) {
    relay_protocol_ = protocol;
    renumber_routes();
  }
  // Numbers the settings a data datagram's way depends on (relay protocol,
  // relay transport, listen sockets); a new number, unique among devices,
  // each time one is set. The peers' cached direct routes (EndpointLock) are
  // good only under the number they were made at.
  [[nodiscard]] uint64_t route_epoch() const { return route_epoch_; }

  [[nodiscard]] const std::shared_ptr<common::RwLock<noise::MembershipDatabase>>& multicast_db()
      const {
    return multicast_db_;
  }
  [[nodiscard]] const common::IpAddress& overlay_network() const { return overlay_network_; }
  [[nodiscard]] uint8_t overlay_prefix() const { return overlay_prefix_; }
  [[nodiscard]] uint32_t mtu() const { return mtu_; }
  // Unset, a largest datagram size, or 0 for fragmentation off.
  [[nodiscard]] common::RwLock<std::optional<uint32_t>>& fragment_size() const {
    return fragment_size_;
  }

  // ------------------------------------------------------ own addresses
  // Each under its own lock (leaf locks); the peer tick, the public-address
  // vote, the relay transport and the text API write them.

  // The device's LAN IPv4 address, as the peer tick last detected it.
  [[nodiscard]] common::RwLock<std::optional<common::IpAddress>>& lan_ip() const { return lan_ip_; }
  [[nodiscard]] common::RwLock<std::optional<common::IpAddress>>& public_ip() const {
    return public_ip_;
  }
  [[nodiscard]] common::RwLock<uint16_t>& public_port() const { return public_port_; }
  // The address of the device's TURN allocation.
  [[nodiscard]] common::RwLock<std::optional<common::IpAddress>>& relayed_ip() const {
    return relayed_ip_;
  }
  [[nodiscard]] common::RwLock<uint16_t>& relayed_port() const { return relayed_port_; }
  // The relayed port of the TURN-side transport while the relay is switched
  // on; 0 otherwise.
  [[nodiscard]] uint16_t turn_listen_port() const { return turn_listen_port_; }
  void set_turn_listen_port(uint16_t port) { turn_listen_port_ = port; }
  // Port of the listen sockets; 0 until the device handle has bound them.
  [[nodiscard]] uint16_t listen_port() const { return listen_port_; }
  void set_listen_port(uint16_t port) { listen_port_ = port; }

  // A probe request (echo, latency poll, failover check) for sending: the
  // device's LAN address with the listen port, its public address and its
  // relayed address as far as they are known, and the wall-clock time. Reads
  // the address locks one at a time.
  [[nodiscard]] noise::ProtocolMessageEchoRequest build_protocol_request(
      uint32_t message_type, uint32_t packet_id, uint32_t sequence_id,
      uint16_t validity_msec) const;

  // ------------------------------------------------------------ STUN
  // The record of STUN requests; see the lock order above.
  [[nodiscard]] common::RwLock<noise::StunRequestInfo>& stun_request_info() const {
    return stun_request_info_;
  }
  // Replaces the STUN realm (a deployment setting; noise::kDefaultStunRealm
  // until then) and with it the record of requests. 1 to 763 bytes. Needs the
  // device lock exclusively.
  [[nodiscard]] common::Status set_stun_realm(std::string realm);

  // The 6-bit sequence of the fragmented handshake packets this device sends.
  [[nodiscard]] noise::FragmentSequence& fragment_sequence() const { return fragment_sequence_; }

  // Transports and interface, installed by the device handle.
  [[nodiscard]] const std::shared_ptr<UDPSocket>& udp4() const { return udp4_; }
  [[nodiscard]] const std::shared_ptr<UDPSocket>& udp6() const { return udp6_; }
  [[nodiscard]] const std::shared_ptr<UDPSocket>& turn_socket() const { return turn_socket_; }
  [[nodiscard]] const std::shared_ptr<TunSocket>& tun() const { return tun_; }
  void set_transports(std::shared_ptr<UDPSocket> udp4, std::shared_ptr<UDPSocket> udp6) {
    udp4_ = std::move(udp4);
    udp6_ = std::move(udp6);
    renumber_routes();
  }
  // A new relay allocation: also counts the relay as just heard from and
  // clears relay_heartbeat_failing.
  void set_turn_socket(std::shared_ptr<UDPSocket> socket) {
    turn_socket_ = std::move(socket);
    renumber_routes();
    *turn_last_seen_.write() = clock_->wall_now();
    *relay_heartbeat_failing_.write() = false;
  }
  // The listen socket of the destination's address family (a direct socket
  // sends only to its own family); null when the device has none.
  [[nodiscard]] const std::shared_ptr<UDPSocket>& direct_socket_for(
      const common::SocketAddress& destination) const {
    return destination.is_v6() ? udp6_ : udp4_;
  }
  void set_tun(std::shared_ptr<TunSocket> tun) { tun_ = std::move(tun); }

  // Stop flags of the UDP handler threads: one per transport, shared with the
  // thread that serves it (the TURN heartbeat shares turn_socket's); null while
  // the slot has never held a transport. Raised when the transport is replaced
  // and by the device handle's teardown.
  using ExitFlag = std::shared_ptr<std::atomic<bool>>;
  [[nodiscard]] const ExitFlag& udp4_exit() const { return udp4_exit_; }
  [[nodiscard]] const ExitFlag& udp6_exit() const { return udp6_exit_; }
  [[nodiscard]] const ExitFlag& turn_socket_exit() const { return turn_socket_exit_; }
  void set_turn_socket_exit(ExitFlag flag) { turn_socket_exit_ = std::move(flag); }
  // New listen sockets with their handlers' flags, bound to `port`. A host
  // without IPv6 has no udp6 (null, and a null flag).
  void install_listen_sockets(std::shared_ptr<UDPSocket> udp4, ExitFlag udp4_exit,
                              std::shared_ptr<UDPSocket> udp6, ExitFlag udp6_exit,
                              uint16_t port) {
    udp4_ = std::move(udp4);
    udp4_exit_ = std::move(udp4_exit);
    udp6_ = std::move(udp6);
    udp6_exit_ = std::move(udp6_exit);
    listen_port_ = port;
    renumber_routes();
  }
  // The TURN allocation slot; replaced (with an empty record) each time the
  // listen sockets are opened. Null before the first time.
  [[nodiscard]] const std::shared_ptr<TurnAdmin>& turn_admin() const { return turn_admin_; }
  void set_turn_admin(std::shared_ptr<TurnAdmin> admin) { turn_admin_ = std::move(admin); }
  // Firewall mark (SO_MARK) of the device's sockets; none: unmarked. Sockets
  // opened later carry the stored mark too.
  [[nodiscard]] std::optional<uint32_t> fwmark() const { return fwmark_; }
  void set_fwmark(std::optional<uint32_t> mark) { fwmark_ = mark; }

  [[nodiscard]] const common::Clock& clock() const { return *clock_; }
  [[nodiscard]] common::RandomSource& random() const { return *random_; }

  // ------------------------------------------------------------ peer tick
  // (peer_timers.cpp) The periodic pass over all peers and the state it
  // keeps. The fields below are leaf locks, taken one at a time after
  // update_lock_ and never while a peer lock is requested.

  // One pass of the peer_timers thread (every 250 ms, under the shared device lock): follows
  // changes of the host's outbound address and of the relayed address, sends the latency polls
  // asked for, keeps each peer's address fallback fresh, runs echo probes over a peer's candidate
  // routes, polls idle peers for aliveness and runs every tunnel's timer step, sending what it
  // yields. Needs only the IPv4 listen socket: without it the pass does nothing; without the IPv6
  // one it runs in full. Holds update_lock_ for its opening steps and then for each latency poll
  // and each peer's turn. `scratch` must hold 65535 bytes. Never fails: problems are logged and the
  // pass goes on with the next endpoint or peer.
  void peer_timers_tick(std::span<uint8_t> scratch) const;

  // The host's current outbound IPv4 address (written by IP detection); the
  // pass does nothing at all while it is absent.
  [[nodiscard]] common::RwLock<std::optional<common::IpAddress>>& detected_local_ip() const {
    return detected_local_ip_;
  }
  // What the pass compares to notice a new relayed address: the relayed
  // address itself (IP and port; none while either is unknown), so whoever
  // sets the relayed address need not remember to step a counter. Reads the
  // two address locks one at a time.
  using RelayStamp = std::optional<common::SocketAddress>;
  [[nodiscard]] RelayStamp relay_stamp() const;
  // The stamp the last pass saw.
  [[nodiscard]] common::RwLock<RelayStamp>& relay_stamp_seen() const { return relay_stamp_seen_; }
  // Endpoint ids whose latency the control plane asked to poll (text API
  // "peer_to_poll"); the pass removes each after one poll sent or after its
  // fifth failed attempt.
  [[nodiscard]] common::Mutex<std::set<std::string>>& peers_to_poll() const {
    return peers_to_poll_;
  }
  // Failed poll attempts per endpoint id; an id without entry has 0.
  [[nodiscard]] common::Mutex<std::map<std::string, uint32_t>>& poll_attempts() const {
    return poll_attempts_;
  }

  // ------------------------------------------------- UDP receive path
  // (device_receive.cpp; the thread body is in udp_handler.h)

  // One receive pass of a UDP handler thread on `transport`: receives at most
  // one datagram, verifies it, hands it to its peer's tunnel and carries out
  // the result (interface writes after the peer's allowed-IPs check, answers,
  // probe replies, the tunnel's queue, the peer's return address). A relayed
  // transport also refreshes turn_last_seen, swallows the relay's "turnping"
  // heartbeat and runs the TURN liveness check when nothing came. Takes the
  // device lock shared for the pass and then the locks of the lock order above.
  static void receive_udp(const std::string& device_name, UDPSocket& transport,
                          const common::RwLock<Device>& device, TunSocket& tun,
                          ReceiveBuffers& buffers);

  // The receive lanes' whole-burst path: the datagrams of `burst`, in order,
  // under the caller's shared device lock, each verified and its sender
  // found; data for a current session opened, then its counter recorded and
  // the packet carried out as receive_udp would; anything else (and data
  // not opened so, or refused by the window) takes receive_udp's own way.
  void handle_received_burst(const std::string& device_name, UDPSocket& transport,
                             TunSocket& tun, ReceiveBuffers& buffers, ReceiveBurst& burst) const;

  // Handshake messages (initiations and responses): with a queue installed
  // the receive pass hands them to it (handshake_queue.h), otherwise it
  // handles them itself. Installed by the device handle before its handler
  // threads start; needs the device lock exclusively.
  void set_handshake_queue(std::shared_ptr<HandshakeQueue> queue) {
    handshake_queue_ = std::move(queue);
  }
  [[nodiscard]] const std::shared_ptr<HandshakeQueue>& handshake_queue() const {
    return handshake_queue_;
  }

  // One verified handshake message from `source`: finds its sender (the
  // registry maps locked only around their look-ups, update_lock_ not at all,
  // so the KEM work holds up no data packet), hands it to that peer's tunnel
  // and carries out the answer. Runs under the shared device lock, on the
  // handshake worker or, without a queue, on the receive pass. `out` holds
  // 65535 bytes.
  void handle_handshake(const common::SocketAddress& source, bool relayed,
                        const noise::ParsedPacket& packet, TunSocket& tun,
                        std::span<uint8_t> out) const;

  // Verifies one datagram from `source` and handles on the spot what is not
  // for a tunnel: STUN replies and stale-nonce answers, cookie replies to send
  // back through `transport`, key-rotation messages (type 128) and
  // verification errors. Returns the packet a tunnel must act on, which refers
  // to `datagram` or to `scratch` (65535 bytes). Runs under the shared device
  // lock; takes stun_request_info_ around verification only.
  [[nodiscard]] std::optional<noise::ParsedPacket> handle_datagram(
      const common::SocketAddress& source, std::span<const uint8_t> datagram,
      std::span<uint8_t> scratch, bool accept_fragments, UDPSocket& transport) const;

  // A relayed pass that received nothing: declares the relay unresponsive
  // (relay_heartbeat_failing) when nothing came through it for longer than
  // its limit: the relayed address's STUN latency + 3 s when that server has
  // answered, else 4 s. Never checks within 1 s of the last datagram.
  void check_turn_liveness() const;

  // Called by the relay transport when it has a (new) allocation: stores the
  // relayed address, counts the relay as just heard from and clears
  // relay_heartbeat_failing, so that a relay declared dead once can serve
  // again. Takes the leaf locks one at a time.
  void set_relayed_address(const common::IpAddress& ip, uint16_t port) const;

  // True once the relay was found silent for too long; relayed handler passes
  // then only wait and listen. Cleared by set_relayed_address, set_turn_socket
  // and by the next datagram that arrives through the relay.
  [[nodiscard]] common::RwLock<bool>& relay_heartbeat_failing() const {
    return relay_heartbeat_failing_;
  }
  // The budget of lines a peer repeats on every tick or keep-alive
  // (throttled_for with the peer's endpoint id): one per peer and minute.
  [[nodiscard]] common::log::Throttle& peer_log_throttle() const { return peer_log_throttle_; }
  // UTC time of the last datagram received through the relay.
  [[nodiscard]] common::RwLock<common::WallTime>& turn_last_seen() const {
    return turn_last_seen_;
  }

 private:
  // route_epoch_ from a count shared by all devices.
  void renumber_routes();
  // `change` on every peer's current tunnel, held exclusively, under
  // update_lock_ and the peer map (read).
  void for_each_tunnel(const std::function<void(noise::Tunn&)>& change);
  void remove_peer(const handshakecert::PublicKey& key);
  void replace_allowed_ips(const PeerUpdate& update);
  [[nodiscard]] common::Result<SharedTunnel> open_tunnel(noise::TunnConfig config) const;
  // peer_for_packet on a type-129 message: verify it, apply it to the
  // multicast database.
  void apply_signed_membership(const noise::MembershipMessage& frame,
                               std::span<const uint8_t, 32> handshake_key,
                               const PeersByCertHash& peers_by_cert_hash) const;
  // peer_for_packet's rules for every kind but the signed membership
  // message, each map locked only around its look-up (by index: none at all):
  // the look-up of handle_handshake and of the data path.
  [[nodiscard]] PacketPeer sender_of(const noise::ParsedPacket& packet,
                                            const handshakecert::PrivateKey& static_private,
                                            const handshakecert::PublicKey& static_public,
                                            std::span<const uint8_t, 32> handshake_key) const;
  // The rules both look-ups share: `by_key` and `by_hash` find a handshake's
  // sender, `on_signed_membership` takes a type-129 message.
  template <class ByKey, class ByHash, class OnSignedMembership>
  [[nodiscard]] PacketPeer match_sender(const noise::ParsedPacket& packet,
                                        const handshakecert::PrivateKey& static_private,
                                        const handshakecert::PublicKey& static_public,
                                        std::span<const uint8_t, 32> handshake_key,
                                        const ByKey& by_key, const ByHash& by_hash,
                                        const OnSignedMembership& on_signed_membership) const;
  // The receive pass's hand-over to the handshake queue; when it has no room
  // for the message (the room kept for senders with a valid mac2 included,
  // HandshakeQueue::push), a cookie reply goes back through `transport`.
  void queue_handshake(const common::SocketAddress& source, bool relayed,
                       const noise::ParsedPacket& packet, std::span<const uint8_t> datagram,
                       ReceiveBuffers& buffers, UDPSocket& transport) const;
  // The data packets a burst has gathered so far: opened, then carried out
  // in order (handle_received_burst).
  void finish_burst(ReceiveBurst& burst, TunSocket& tun, std::span<uint8_t> out) const;
  // Rotation with an optional stamp: the stamp rule applies when it is given.
  void rotate(const handshakecert::CertPublicKey& cert, const handshakecert::PublicKey& new_key,
              const std::optional<common::SecretArray<32>>& preshared_key,
              const std::optional<noise::Tai64N>& stamp) const;

  const std::string name_;
  std::atomic<bool> running_{true};
  uint32_t device_index_ = 0;
  DeviceConfig config_;
  std::optional<common::SocketAddress> dns_address_;
  bool multicast_forwarding_ = false;
  bool pyxo_gateway_ = false;
  std::optional<uint32_t> fwmark_;
  const common::Clock* clock_;
  common::RandomSource* random_;

  std::shared_ptr<const handshakecert::PrivateKey> private_key_;
  std::optional<handshakecert::PublicKey> public_key_;  // of private_key_
  std::shared_ptr<const handshakecert::HandshakeCert> host_cert_;
  std::shared_ptr<const common::SecretBytes> pq_private_key_;  // Classic McEliece 460896
  std::map<std::string, std::string> encryption_;
  std::shared_ptr<noise::RateLimiter> rate_limiter_;  // limit 100; set with the first key
  std::shared_ptr<common::RwLock<noise::MembershipDatabase>> multicast_db_;

  mutable common::Mutex<> update_lock_;
  mutable common::RwLock<PeerMap> peers_;
  std::unordered_map<uint32_t, SharedPeer> peers_by_idx_;
  std::map<CertKey, SharedPeer> peers_by_cert_;
  mutable common::RwLock<PeersByCertHash> peers_by_cert_hash_;
  std::unordered_map<std::string, SharedPeer> peers_by_endpoint_id_;
  AllowedIps<SharedPeer> peers_by_ip_;
  // Only grows; an index is never handed out twice.
  mutable std::atomic<uint32_t> next_index_{0};
  std::atomic<uint64_t> peers_removed_{0};
  TunnelOpener tunnel_opener_;
  // The peers' decoded post-quantum keys (bounded; see peer_pq_key.h).
  std::shared_ptr<noise::PqKeyCache> pq_key_cache_ = std::make_shared<noise::PqKeyCache>();
  uint8_t relay_protocol_ = kRelayProtocolNone;
  uint64_t route_epoch_ = 0;

  common::IpAddress overlay_network_;
  uint8_t overlay_prefix_ = 10;
  uint32_t mtu_;
  mutable common::RwLock<std::optional<uint32_t>> fragment_size_;
  mutable noise::FragmentSequence fragment_sequence_;

  mutable common::RwLock<std::optional<common::IpAddress>> lan_ip_;
  uint16_t listen_port_ = 0;
  uint16_t turn_listen_port_ = 0;
  mutable common::RwLock<std::optional<common::IpAddress>> public_ip_;
  mutable common::RwLock<uint16_t> public_port_{0};
  mutable common::RwLock<std::optional<common::IpAddress>> relayed_ip_;
  mutable common::RwLock<uint16_t> relayed_port_{0};
  mutable common::RwLock<noise::StunRequestInfo> stun_request_info_;

  std::shared_ptr<UDPSocket> udp4_;
  std::shared_ptr<UDPSocket> udp6_;
  std::shared_ptr<UDPSocket> turn_socket_;
  ExitFlag udp4_exit_;
  ExitFlag udp6_exit_;
  ExitFlag turn_socket_exit_;
  std::shared_ptr<TurnAdmin> turn_admin_;
  std::shared_ptr<TunSocket> tun_;
  std::shared_ptr<LaneSource> interface_source_;
  std::shared_ptr<HandshakeQueue> handshake_queue_;

  // STUN bookkeeping and the vote's results (lock order in stun_vote.h).
  StunBook stun_;
  mutable common::RwLock<bool> relay_required_{false};
  mutable common::RwLock<std::optional<common::SocketAddress>> global_keepalive_addr_;
  mutable common::RwLock<std::optional<common::WallTime>> public_address_changed_at_;

  // Peer tick state (see peer_timers_tick); leaf locks.
  mutable common::RwLock<std::optional<common::IpAddress>> detected_local_ip_;
  mutable common::RwLock<RelayStamp> relay_stamp_seen_;
  mutable common::Mutex<std::set<std::string>> peers_to_poll_;
  mutable common::Mutex<std::map<std::string, uint32_t>> poll_attempts_;

  // ---- UDP receive path state (device_receive.cpp). Leaf locks, one at a
  // time. Initialised from clock_, which is declared above.
  mutable common::RwLock<bool> relay_heartbeat_failing_{false};
  // Starts at the device's creation, so a relay gets the full grace period.
  mutable common::RwLock<common::WallTime> turn_last_seen_{clock_->wall_now()};
  // Bad datagrams are anyone's to send: their error lines share a budget.
  mutable common::log::Throttle receive_log_throttle_{*clock_};
  // Lines a peer repeats on every tick or keep-alive: one per peer and minute.
  mutable common::log::Throttle peer_log_throttle_{*clock_, 1, common::Seconds(60)};
};

}  // namespace glenwick::device
