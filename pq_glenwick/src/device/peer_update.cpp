// Peer management: add, remove and re-range peers, rotate a peer's key, install
// the device's private key and its certificate. Every operation takes
// update_lock_ first and then follows the lock order written in lock_order.md.

#include <vector>

#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/chained_tunnel.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {

namespace {

// The preshared key a new tunnel gets. Without a local post-quantum private key
// the tunnel always holds one, the configured key or 32 zero bytes, so that the
// membership messages and the classic response use that value; with one, the
// configured key or none (the post-quantum formats then derive theirs from the
// two certificates).
std::optional<common::SecretArray<32>> tunnel_psk(
    const std::optional<common::SecretArray<32>>& configured, bool has_local_pq_key) {
  if (configured) return configured->clone();
  if (has_local_pq_key) return std::nullopt;
  return common::SecretArray<32>{};
}

auto refuse(std::string reason) {
  common::log::error(kDeviceTarget, "{}", reason);
  return common::fail(std::move(reason));
}

constexpr std::string_view kExistingPeerRefusal =
    "Modifying existing peers is not yet supported. Remove and add again instead.";

// Removes map[key] only when it still names this very peer: a later peer may
// have taken the key over (an add replaces entries under the same certificate
// or endpoint id), and removing the earlier peer must not unregister it.
template <class Map, class Key>
void erase_if_this(Map& map, const Key& key, const SharedPeer& peer) {
  const auto it = map.find(key);
  if (it != map.end() && it->second == peer) map.erase(it);
}

AllowedIps<> own_ranges(const std::vector<AllowedIp>& ranges) {
  AllowedIps<> table;
  for (const AllowedIp& r : ranges) (void)table.insert(r.addr, r.cidr);
  return table;
}

// What a successor tunnel takes over from the peer's current one: its
// keep-alive and a ChainedTunnel (a new one from the current tunnel when that
// tunnel ever established a session, else the one it carries itself).
struct Inherited {
  noise::SessionSlots slots;
  std::optional<uint16_t> keepalive;
  std::shared_ptr<const noise::ChainedTunnel> chained;
  std::shared_ptr<noise::PeerPqKey> pq_key;  // the peer's key, as already read
  bool active = false;
};

Inherited inherit(const Peer& peer) {
  Inherited out;
  auto slot = peer.tunnel.write();
  auto t = (*slot)->read();
  for (size_t i = 0; i < noise::kSessionSlots; ++i) out.slots[i] = t->session(i);
  out.keepalive = t->persistent_keepalive();
  out.active = t->status() != 0;
  out.chained = out.active ? noise::Tunn::new_chained(*t, peer.public_key) : t->chained_tunnel();
  out.pq_key = t->peer_pq_key();
  return out;
}

}  // namespace

// ------------------------------------------------------------------ update

common::Status Device::update_peer(PeerUpdate update) {
  if (update.remove) {
    remove_peer(update.public_key);
    return common::ok();
  }
  if (!update.peer_cert_public_key) {
    common::log::debug(kDeviceTarget, "Peer does not have cert public key set");
    return common::ok();
  }
  if (update.replace_allowed_ips) {
    replace_allowed_ips(update);
    return common::ok();
  }
  auto prepared = prepare_peer(std::move(update));
  if (!prepared) return common::fail(std::move(prepared.error()));
  return commit_peer(std::move(*prepared));
}

void Device::remove_peer(const handshakecert::PublicKey& key) {
  std::string name;
  {
    auto held = update_lock_.lock();
    auto peers = peers_.write();
    const auto it = peers->find(PeerKey(key));
    if (it == peers->end()) return;
    const SharedPeer peer = it->second;
    peers->erase(it);
    shrink_if_sparse(*peers);

    // The certificate-hash map before the peer: the receive path holds that
    // map while it locks the peer it found there.
    auto by_hash = peers_by_cert_hash_.write();
    auto p = peer->read();
    p->expire_session();
    if (p->cert_public_key) {
      erase_if_this(*by_hash, handshakecert::cert_hash(*p->cert_public_key), peer);
    }
    erase_if_this(peers_by_idx_, p->index, peer);
    shrink_if_sparse(peers_by_idx_);
    // The device's table holds a peer only under ranges of its own table
    // (added and replaced together), so those are the ones to look at.
    for (const auto& own : p->allowed_ips.read()->entries()) {
      (void)peers_by_ip_.remove_range(own.range.addr, own.range.cidr,
                                      [&peer](const SharedPeer& v) { return v == peer; });
    }
    if (p->cert_public_key) erase_if_this(peers_by_cert_, p->cert_public_key->as_bytes(), peer);
    erase_if_this(peers_by_endpoint_id_, p->endpoint_id(), peer);
    shrink_if_sparse(peers_by_endpoint_id_);
    name = p->name;
  }
  peers_removed_.fetch_add(1);
  common::log::info(kDeviceTarget, "Peer {} removed", name);
}

void Device::replace_allowed_ips(const PeerUpdate& update) {
  auto held = update_lock_.lock();
  const SharedPeer peer = find_peer_by_cert(update.peer_cert_public_key->as_bytes());
  if (!peer) {
    common::log::debug(kDeviceTarget, "cannot find peer by cert public key");
    return;
  }
  auto p = peer->read();
  peers_by_ip_.remove([&peer](const SharedPeer& v) { return v == peer; });
  for (const AllowedIp& r : update.allowed_ips) (void)peers_by_ip_.insert(r.addr, r.cidr, peer);
  *p->allowed_ips.write() = own_ranges(update.allowed_ips);
}

common::Result<Device::PreparedPeer> Device::prepare_peer(PeerUpdate update,
                                                          bool replacing) const {
  if (!replacing && peers_.read()->contains(PeerKey(update.public_key))) {
    return refuse(std::string(kExistingPeerRefusal));
  }
  // The index is spent even when the add is refused further on; the counter
  // stops at the limit instead of wrapping, so no index is handed out twice.
  uint32_t index = next_index_.load();
  do {
    if (index >= Peer::kIndexLimit) return refuse("Too many peers created");
  } while (!next_index_.compare_exchange_weak(index, index + 1));
  if (!private_key_) return refuse("Private key must be set first");
  if (update.pq_public_key && !update.pq_private_key) {
    return refuse("Peer demands PQ, local PQ private key must be set first");
  }

  const noise::HandshakeMethod method = handshake_method();
  const noise::CpaKem cpa_kem = handshake_cpa_kem();
  noise::TunnConfig config;
  config.device_name = name_;
  config.handshake_method = method;
  config.cpa_kem = cpa_kem;
  config.static_private = private_key_;
  config.peer_static_public = update.public_key;
  config.preshared_key = tunnel_psk(update.preshared_key, update.pq_private_key != nullptr);
  config.pq_private_key = update.pq_private_key;
  config.peer_pq_key_file = update.pq_public_key;
  config.pq_key_cache = pq_key_cache_;
  config.certificate = update.host_cert;
  config.peer_cert_public_key = update.peer_cert_public_key;
  config.peer_protocol_version = update.addressinfo.client_version.value();
  if (update.persistent_keepalive.value_or(0) != 0) {
    config.persistent_keepalive = update.persistent_keepalive;
  }
  config.index = index;
  config.peer_endpoint_id = update.endpoint_id;
  auto tunnel = open_tunnel(std::move(config));
  if (!tunnel)
    return refuse(fmt::format("Could not create new tunnel: {}", tunnel.error().message));

  auto peer = std::make_shared<common::RwLock<Peer>>();
  {
    auto p = peer->write();
    *p->tunnel.write() = std::move(*tunnel);
    p->index = index;
    *p->endpoint.write() = Endpoint::create(update.endpoint_id, update.addressinfo);
    *p->allowed_ips.write() = own_ranges(update.allowed_ips);
    p->preshared_key = std::move(update.preshared_key);
    p->handshake_method = method;
    p->handshake_cpa_kem = cpa_kem;
    p->public_key = update.public_key;
    p->pq_public_key = update.pq_public_key;
    p->cert_public_key = update.peer_cert_public_key;
    p->name = update.name;
  }
  PreparedPeer out;
  out.peer = std::move(peer);
  out.public_key = update.public_key;
  out.cert = std::move(update.peer_cert_public_key);
  out.index = index;
  out.allowed_ips = std::move(update.allowed_ips);
  out.endpoint_id = std::move(update.endpoint_id);
  out.name = std::move(update.name);
  return out;
}

common::Status Device::commit_peer(PreparedPeer prepared) {
  {
    auto held = update_lock_.lock();
    const SharedPeer& peer = prepared.peer;
    const handshakecert::CertPublicKey& cert = *prepared.cert;
    {
      auto peers = peers_.write();
      // A rotation may have given the key to another peer since.
      if (peers->contains(PeerKey(prepared.public_key))) {
        return refuse(std::string(kExistingPeerRefusal));
      }
      peers_by_cert_.insert_or_assign(cert.as_bytes(), peer);
      peers->insert_or_assign(PeerKey(prepared.public_key), peer);
    }
    peers_by_cert_hash_.write()->insert_or_assign(handshakecert::cert_hash(cert), peer);
    peers_by_idx_.insert_or_assign(prepared.index, peer);
    for (const AllowedIp& r : prepared.allowed_ips) (void)peers_by_ip_.insert(r.addr, r.cidr, peer);
    peers_by_endpoint_id_.insert_or_assign(prepared.endpoint_id, peer);
  }
  common::log::info(kDeviceTarget, "Peer {} added", prepared.name);
  return common::ok();
}

common::Result<SharedTunnel> Device::open_tunnel(noise::TunnConfig config) const {
  if (tunnel_opener_) return tunnel_opener_(std::move(config));
  return noise::Tunn::open(std::move(config), *clock_, *random_);
}

// ---------------------------------------------------------------- rotation

void Device::rotate_peer_key(const handshakecert::CertPublicKey& cert,
                             const handshakecert::PublicKey& new_key,
                             const std::optional<common::SecretArray<32>>& preshared_key) const {
  rotate(cert, new_key, preshared_key, std::nullopt);
}

void Device::handle_key_rotation_message(const noise::MulticastMembershipMessage& message) const {
  if (!pq_private_key_) {
    common::log::debug(kDeviceTarget, "pq priv key not set");
    return;
  }
  const std::array<uint8_t, 32> key = handshake_key();
  auto announcement =
      noise::parse_multicast_membership_anon(cert_finder(), key, host_cert_, message);
  if (!announcement) return;
  apply_key_rotation(*announcement);
}

void Device::apply_key_rotation(const noise::AnonMembership& announcement) const {
  if (!find_peer_by_cert_hash(announcement.cert_hash)) return;
  rotate(handshakecert::CertPublicKey::from_bytes(announcement.peer_cert_public_key),
         announcement.public_key, std::nullopt, announcement.timestamp);
}

void Device::rotate(const handshakecert::CertPublicKey& cert,
                    const handshakecert::PublicKey& new_key,
                    const std::optional<common::SecretArray<32>>& preshared_key,
                    const std::optional<noise::Tai64N>& stamp) const {
  common::log::debug(kDeviceTarget, "{}: Update peer public key for {} to {}", name_,
                     common::debug_bytes(cert.content()), common::debug_bytes(new_key.bytes()));
  auto held = update_lock_.lock();
  const SharedPeer peer = find_peer_by_cert(cert.as_bytes());
  if (!peer) return;
  auto p = peer->write();

  // The signature covers the stamp, so a recorded message keeps verifying; only
  // its age tells a replay from the peer's latest word.
  if (stamp && p->last_key_rotation_stamp && *stamp <= *p->last_key_rotation_stamp) {
    common::log::debug(kDeviceTarget,
                       "{} Ignoring key rotation message for {}: its stamp is not newer than the "
                       "last one accepted",
                       name_, p->name);
    return;
  }
  {
    const SharedTunnel current = p->current_tunnel();
    auto t = current->read();
    const auto& chained = t->chained_tunnel();
    if (chained && chained->peer_public_key &&
        PeerKey(*chained->peer_public_key) == PeerKey(new_key)) {
      common::log::debug(kDeviceTarget, "{} Exiting (not rotating to prev key)", name_);
      return;
    }
  }
  if (!p->public_key) {
    common::log::debug(kDeviceTarget, "Exiting (no existing key to rotate from)");
    return;
  }
  if (PeerKey(*p->public_key) == PeerKey(new_key)) {
    common::log::debug(kDeviceTarget, "Exiting (existing key identical to new)");
    if (stamp) p->last_key_rotation_stamp = stamp;
    return;
  }
  if (!rate_limiter_ || !private_key_) {
    common::log::error(kDeviceTarget, "Must set private key before it can be updated");
    return;
  }
  {
    // Taking the map under the peer lock is the rotation's exception to the
    // lock order; update_lock_ makes it safe.
    auto peers = peers_.read();
    const auto it = peers->find(PeerKey(new_key));
    if (it != peers->end() && it->second != peer) {
      common::log::debug(kDeviceTarget, "{} Exiting (new key belongs to another peer)", name_);
      return;
    }
  }

  Inherited inherited = inherit(*p);
  common::log::debug(kDeviceTarget, "Current tunnel status: {}",
                     inherited.active ? "active" : "inactive");
  common::log::debug(kDeviceTarget,
                     "Now creating new tunnel and chaining existing tunnel behind it.");

  // A peer configured with a preshared key keeps it across rotations.
  const std::optional<common::SecretArray<32>>& psk =
      preshared_key ? preshared_key : p->preshared_key;
  noise::TunnConfig config;
  config.device_name = name_;
  config.handshake_method = handshake_method();
  config.cpa_kem = handshake_cpa_kem();
  config.static_private = private_key_;
  config.peer_static_public = new_key;
  config.preshared_key = tunnel_psk(psk, pq_private_key_ != nullptr);
  config.pq_private_key = pq_private_key_;
  config.peer_pq_key_file = p->pq_public_key;
  config.peer_pq_key = std::move(inherited.pq_key);
  config.pq_key_cache = pq_key_cache_;
  config.certificate = host_cert_;
  config.peer_cert_public_key = p->cert_public_key;
  config.peer_protocol_version = p->addressinfo().client_version.value();
  config.persistent_keepalive = inherited.keepalive;
  config.sessions = inherited.slots;
  config.chained = std::move(inherited.chained);
  config.index = p->index;
  config.peer_endpoint_id = p->endpoint_id();
  auto created = open_tunnel(std::move(config));
  if (!created) {
    common::log::error(kDeviceTarget, "Could not create new tunnel: {}", created.error().message);
    return;
  }

  const handshakecert::PublicKey old_key = *p->public_key;
  peers_.write()->insert_or_assign(PeerKey(new_key), peer);
  p->public_key = new_key;
  if (preshared_key) p->preshared_key = preshared_key->clone();
  if (stamp) p->last_key_rotation_stamp = stamp;
  {
    auto slot = p->tunnel.write();
    {
      // Oldest first; the successor's bound of 1024 applies.
      auto old_tunnel = (*slot)->write();
      auto new_tunnel = (*created)->write();
      while (auto packet = old_tunnel->dequeue_packet()) new_tunnel->queue_packet(packet->view());
    }
    *slot = std::move(*created);
  }
  auto peers = peers_.write();
  erase_if_this(*peers, PeerKey(old_key), peer);
}

// ------------------------------------------------------------- device keys

common::Result<void, DeviceError> Device::recreate_peer_tunnels(
    std::span<const uint8_t, 32> private_key) {
  auto held = update_lock_.lock();
  auto key = std::make_shared<const handshakecert::PrivateKey>(private_key);
  const handshakecert::PublicKey public_key = key->public_key();
  if (private_key_ && public_key_ == public_key) return {};
  if (!host_cert_) {
    common::log::error(kDeviceTarget, "Certificate required");
    return common::fail(DeviceError::cert_required());
  }
  auto limiter = noise::RateLimiter::create(name_, host_cert_, public_key, kDeviceRateLimit,
                                            *clock_, *random_);
  if (!limiter) {
    common::log::error(kDeviceTarget, "Rate limiter not set");
    return common::fail(DeviceError::cert_required());
  }
  const noise::HandshakeMethod method = handshake_method();
  const noise::CpaKem cpa_kem = handshake_cpa_kem();

  auto peers = peers_.write();
  // All or nothing: check every peer before any tunnel changes, so that a
  // refusal never leaves some peers on the new key and the device on the old.
  for (const auto& [k, peer] : *peers) {
    auto p = peer->read();
    if (p->public_key && !p->cert_public_key) {
      common::log::error(kDeviceTarget, "Certificate required");
      return common::fail(DeviceError::cert_required());
    }
  }

  struct Successor {
    SharedPeer peer;
    SharedTunnel tunnel;
  };
  std::vector<Successor> successors;
  successors.reserve(peers->size());
  for (const auto& [k, peer] : *peers) {
    auto p = peer->write();
    if (!p->public_key) continue;
    Inherited inherited = inherit(*p);
    common::log::debug(kDeviceTarget, "Create new tunnel with old tunnel chained");
    noise::TunnConfig config;
    config.device_name = name_;
    config.handshake_method = method;
    config.cpa_kem = cpa_kem;
    // Built with the new key pair from the start. Its session slots are fresh
    // and empty: sessions of the old key pair live on only in the chained copy.
    config.static_private = key;
    config.peer_static_public = *p->public_key;
    // The peer's configured preshared key stays in force.
    config.preshared_key = tunnel_psk(p->preshared_key, pq_private_key_ != nullptr);
    config.pq_private_key = pq_private_key_;
    config.peer_pq_key_file = p->pq_public_key;
    config.peer_pq_key = std::move(inherited.pq_key);
    config.pq_key_cache = pq_key_cache_;
    config.certificate = host_cert_;
    config.peer_cert_public_key = p->cert_public_key;
    config.peer_protocol_version = p->addressinfo().client_version.value();
    config.persistent_keepalive = inherited.keepalive;
    config.chained = std::move(inherited.chained);
    config.index = p->index;
    config.peer_endpoint_id = p->endpoint_id();
    auto created = open_tunnel(std::move(config));
    if (!created) {
      // That peer keeps its current tunnel; the others go on to the new key.
      common::log::error(kDeviceTarget, "Could not create new tunnel for {}: {}", p->name,
                         created.error().message);
      continue;
    }
    // Handshakes to every peer now count against the device-wide limit, and
    // each tunnel's timer step resets that count.
    (*created)->write()->use_rate_limiter(limiter, true);
    successors.push_back({peer, std::move(*created)});
  }

  for (Successor& s : successors) {
    auto p = s.peer->read();
    *p->tunnel.write() = std::move(s.tunnel);
  }
  private_key_ = std::move(key);
  public_key_ = public_key;
  rate_limiter_ = std::move(limiter);
  return {};
}

void Device::remove_all_peers() {
  auto held = update_lock_.lock();
  // Fresh tables: cleared ones would keep their bucket arrays.
  {
    auto peers = peers_.write();
    peers_removed_.fetch_add(peers->size());
    PeerMap().swap(*peers);
  }
  peers_by_cert_hash_.write()->clear();
  decltype(peers_by_idx_)().swap(peers_by_idx_);
  peers_by_ip_ = AllowedIps<SharedPeer>();
  peers_by_cert_.clear();
  decltype(peers_by_endpoint_id_)().swap(peers_by_endpoint_id_);
}

void Device::for_each_tunnel(const std::function<void(noise::Tunn&)>& change) {
  auto held = update_lock_.lock();
  auto peers = peers_.read();
  for (const auto& [k, peer] : *peers) {
    auto p = peer->read();
    auto slot = p->tunnel.write();
    change(*(*slot)->write());
  }
}

void Device::install_pq_private_key(std::shared_ptr<const common::SecretBytes> key) {
  for_each_tunnel([&key](noise::Tunn& t) {
    if (t.replace_pq_private_key(key)) t.clear_all_sessions();
  });
  pq_private_key_ = std::move(key);
}

common::Status Device::set_key(std::shared_ptr<const handshakecert::HandshakeCert> cert) {
  if (!cert) return refuse("Certificate not set");
  // A mismatched pair would sign messages that every peer rejects.
  if (auto checked = handshakecert::HandshakeCert::check_key_pair(cert->private_key(),
                                                                  cert->public_key().as_bytes());
      !checked) {
    return refuse(checked.error().message);
  }
  host_cert_ = cert;
  // The device-wide limiter's MAC and cookie keys derive from the certificate
  // key. Re-keyed in place: the peers' tunnels share this very limiter.
  if (rate_limiter_) rate_limiter_->set_public_key(cert->public_key().as_bytes());
  for_each_tunnel([&cert](noise::Tunn& t) { t.handshake().lock()->params.certificate = cert; });
  return common::ok();
}

}  // namespace glenwick::device
