/*
 * Sets up a device's initial state and answers the questions other code asks of it: which peer
 * matches a key, index, certificate, hash, endpoint id or address, and which handshake settings
 * apply. The look-ups return a shared reference, null when nothing matches. Tables with their own
 * lock are locked here for the search; the others rely on the device lock the caller holds, since
 * peers are registered under it exclusively. Setters that change how datagrams travel call
 * renumber_routes, which makes routes cached under the former number stale.
 */
#include "pq_glenwick/src/device/device.h"

#include <atomic>

namespace glenwick::device {

std::string_view protocol_to_string(uint8_t relay_protocol) {
  switch (relay_protocol) {
    case Device::kRelayProtocolNone:
      return "none";
    case Device::kRelayProtocolUdp:
      return "udp";
    // Values 2 to 255 all read as auto, so an unexpected setting still has a name.
    default:
      return "auto";
  }
}

Device::Device(std::string name, uint32_t mtu, const common::Clock& clock,
               common::RandomSource& random)
    : name_(std::move(name)),
      clock_(&clock),
      random_(&random),
      multicast_db_(std::make_shared<common::RwLock<noise::MembershipDatabase>>()),
      overlay_network_(common::IpAddress::v4({100, 64, 0, 0})),
      mtu_(mtu),
      stun_request_info_(std::in_place, random) {}

noise::ProtocolMessageEchoRequest Device::build_protocol_request(uint32_t message_type,
                                                                 uint32_t packet_id,
                                                                 uint32_t sequence_id,
                                                                 uint16_t validity_msec) const {
  noise::ProbeOrigin origin;
  origin.lan_ip = *lan_ip_.read();
  origin.listen_port = listen_port_;
  origin.public_ip = *public_ip_.read();
  origin.public_port = *public_port_.read();
  origin.relayed_ip = *relayed_ip_.read();
  origin.relayed_port = *relayed_port_.read();
  return noise::build_protocol_request(message_type, packet_id, sequence_id, validity_msec, origin,
                                       clock_->wall_now());
}

common::Status Device::set_stun_realm(std::string realm) {
  // The new record is built before the lock is taken, so a refused realm returns its error and
  // leaves the current record in place.
  auto info = noise::StunRequestInfo::open(std::move(realm), *random_);
  if (!info) return common::fail(info.error());
  *stun_request_info_.write() = std::move(*info);
  return common::ok();
}

noise::HandshakeMethod Device::handshake_method() const {
  const auto it = encryption_.find(std::string(kHandshakeMethodSetting));
  return it == encryption_.end() ? noise::kDefaultHandshakeMethod
                                 : noise::parse_handshake_method(it->second);
}

noise::CpaKem Device::handshake_cpa_kem() const {
  const auto it = encryption_.find(std::string(kCpaKemSetting));
  return it == encryption_.end() ? noise::kDefaultCpaKem
                                 : noise::parse_handshake_cpa_kem(it->second);
}

SharedPeer Device::find_peer(const handshakecert::PublicKey& key) const {
  // The guard lives until the return value has been copied, so the peer's reference count rises
  // while the map still holds it.
  auto peers = peers_.read();
  const auto it = peers->find(PeerKey(key));
  return it == peers->end() ? nullptr : it->second;
}

SharedPeer Device::find_peer_by_index(uint32_t index) const {
  const auto it = peers_by_idx_.find(index);
  return it == peers_by_idx_.end() ? nullptr : it->second;
}

SharedPeer Device::find_peer_by_cert(const CertKey& content) const {
  const auto it = peers_by_cert_.find(content);
  return it == peers_by_cert_.end() ? nullptr : it->second;
}

SharedPeer Device::find_peer_by_cert_hash(const CertHash& hash) const {
  auto map = peers_by_cert_hash_.read();
  const auto it = map->find(hash);
  return it == map->end() ? nullptr : it->second;
}

SharedPeer Device::find_peer_by_endpoint_id(const std::string& endpoint_id) const {
  const auto it = peers_by_endpoint_id_.find(endpoint_id);
  return it == peers_by_endpoint_id_.end() ? nullptr : it->second;
}

void Device::renumber_routes() {
  static std::atomic<uint64_t> next{0};
  // fetch_add returns the count before the addition: the first call in the process gives 1, the
  // next 2, on whichever device. The result is never the 0 a device starts with.
  route_epoch_ = next.fetch_add(1) + 1;
}

SharedPeer Device::find_peer_by_ip(const common::IpAddress& addr) const {
  // The table hands out a pointer to its own entry; copying the shared pointer keeps the peer
  // alive after the entry goes.
  const SharedPeer* peer = peers_by_ip_.find(addr);
  return peer == nullptr ? nullptr : *peer;
}

noise::PeerCertLookup Device::lookup_cert(const PeersByCertHash& map, const CertHash& hash) {
  const auto it = map.find(hash);
  if (it == map.end()) return {};
  auto p = it->second->read();
  if (!p->cert_public_key) return {noise::PeerCertLookup::Outcome::NoCert, {}};
  return {noise::PeerCertLookup::Outcome::Found, p->cert_public_key->as_bytes()};
}

noise::PeerCertFinder Device::cert_finder() const {
  // The temporary read guard lasts to the end of the return expression, so the map stays locked
  // throughout lookup_cert. The finder captures this and must not outlive the device.
  return [this](const CertHash& hash) { return lookup_cert(*peers_by_cert_hash_.read(), hash); };
}

std::array<uint8_t, 32> Device::handshake_key() const {
  if (host_cert_) return host_cert_->public_key().as_bytes();
  std::array<uint8_t, 32> none{};
  none.fill(0xff);
  return none;
}

}  // namespace glenwick::device
