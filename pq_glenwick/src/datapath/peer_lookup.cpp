// Device::peer_for_packet: which peer a verified datagram comes from, and the
// signed membership messages, which are applied here and go no further.
//
// An initiation names no peer in clear text, so the device repeats the first
// steps of the responder (nothing stored) until the sender's identity opens:
// the static key of a classic initiation, the cert_hash of a post-quantum one.
// None of these steps depends on who the sender is.

#include <algorithm>

#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/multicast_membership.h"
#include "pq_glenwick/src/noise/pq_kem.h"

namespace glenwick::device {

namespace {

using Hash = std::array<uint8_t, 32>;

// Merges several lambdas into one callable for std::visit. The using-declaration puts all their
// call operators into one overload set; without it the call would be ambiguous between the bases.
// A packet alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets `Overloaded{...}` deduce its bases from the lambdas it is given, whose types cannot be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Receiver index 0x1A03 is looked up as 0x1A, and its low byte 0x03 plays no part, so every
// session of a peer leads to the same entry. An unknown index gives null.
SharedPeer find(const std::unordered_map<uint32_t, SharedPeer>& by_idx, uint32_t receiver_idx) {
  // The upper 24 bits name the peer; the low byte counts its sessions.
  const auto it = by_idx.find(receiver_idx >> 8);
  return it == by_idx.end() ? nullptr : it->second;
}

// Classic: h = HASH(HASH(H0 || S_pub) || E), ck = KDF1(C0, E),
// (ck, k) = KDF2(ck, DH(S_priv, E)), static = OPEN(k, 0, encrypted_static, h).
// `find_key` looks the opened static key up.
template <class FindKey>
SharedPeer classic_sender(const noise::HandshakeInit& init,
                          const handshakecert::PrivateKey& static_private,
                          const handshakecert::PublicKey& static_public, const FindKey& find_key) {
  // This hash is the associated data of the open below, which ties the sealed static key to this
  // device's public key and to this ephemeral. An initiation made for another device therefore
  // fails to open.
  const Hash h = crypto::blake2s::hash(
      {crypto::blake2s::hash({noise::kInitialHash, static_public.as_bytes()}),
       init.unencrypted_ephemeral});
  const common::SecretArray<32> ck = crypto::kdf1(noise::kInitialChainKey, init.unencrypted_ephemeral);
  auto dh = static_private.diffie_hellman(handshakecert::PublicKey(init.unencrypted_ephemeral));
  if (!dh) return nullptr;
  // Only the second output, the key, is used. The first would be the next chaining key, which is
  // not needed because the handshake is not carried on here.
  const crypto::Kdf2Output k = crypto::kdf2(ck.span(), dh->span());
  std::array<uint8_t, 32> sender{};
  // A failed tag check means no peer. Success shows which static key the message names, not that
  // the sender owns it: nothing so far has used the sender's static private key, so the result is
  // a lookup and no proof of identity.
  if (!crypto::aead_chacha20_open(sender, k.t2.span(), 0, init.encrypted_static, h)) return nullptr;
  // PeerKey compares the canonical field element in constant time.
  return find_key(PeerKey(handshakecert::PublicKey(sender)));
}

// Returns a copy of the shared pointer, so the peer stays alive after the caller lets go of the
// map's lock; null if the key is unknown.
SharedPeer in_map(const Device::PeerMap& peers, const PeerKey& key) {
  const auto it = peers.find(key);
  return it == peers.end() ? nullptr : it->second;
}

SharedPeer in_map(const Device::PeersByCertHash& peers, const Device::CertHash& hash) {
  const auto it = peers.find(hash);
  return it == peers.end() ? nullptr : it->second;
}

// Post-quantum: h = HASH(HASH(H0 || K) || P), ck = KDF1(C0, P),
// (ck, k) = KDF2(ck, McEliece.dec(pq_private_key, mce)), identity = OPEN(k, 0,
// sealed, h); its first 16 bytes are the sender's cert_hash, which
// `find_hash` looks up.
template <class FindHash>
Device::PacketPeer pq_sender(std::span<const uint8_t, noise::pq::kKyberPublicKeyBytes> ephemeral,
                             std::span<const uint8_t, noise::pq::kMcElieceCiphertextBytes> mce,
                             std::span<const uint8_t> sealed,
                             const std::shared_ptr<const common::SecretBytes>& pq_private_key,
                             std::span<const uint8_t, 32> handshake_key,
                             const FindHash& find_hash, const std::string& device_name) {
  // Without a private key no post-quantum initiation can be opened, so the sender stays unknown
  // and the result is empty.
  if (!pq_private_key) {
    common::log::debug(kDeviceTarget, "pq priv key not set");
    return {};
  }
  common::log::trace(noise::kHandshakeTarget, "{} Parse pq handshake anon", device_name);
  // A key of another length is a configuration fault; the tunnels refuse it
  // too (Tunn::open drops it), so no initiation can be answered.
  if (!noise::handshake::is_valid_pq_private_key(pq_private_key->span())) {
    common::log::debug(kDeviceTarget, "pq priv key has the wrong length: {}",
                       pq_private_key->size());
    return {};
  }
  // The handshake key stands where the classic form has the static public key. A sender that used
  // another handshake key gets another hash, and its identity does not open.
  const Hash h =
      crypto::blake2s::hash({crypto::blake2s::hash({noise::kInitialHash, handshake_key}), ephemeral});
  const common::SecretArray<32> ck = crypto::kdf1(noise::kInitialChainKey, ephemeral);

  common::log::debug(noise::kHandshakeTarget, "Loaded McEliece KEM");
  noise::McElieceDecapsulation decapsulation;
  // The decapsulation runs before the sender is known, because the key that opens the identity is
  // derived from its shared secret. The result is handed on with the peer, so the caller has it
  // without decapsulating again.
  if (!noise::pq::mceliece_decaps(decapsulation.shared_secret, mce, pq_private_key->span())) {
    return {};
  }
  const crypto::Kdf2Output k = crypto::kdf2(ck.span(), decapsulation.shared_secret.span());
  std::array<uint8_t, 28> identity{};  // cert_hash, then (pq35) the TAI64N stamp
  // The plaintext is the sealed input less its 16-byte tag: 44 bytes give 28 (hash and stamp), 32
  // give 16 (hash alone). `first` does not check its argument, so `sealed` must be 16 to 44 bytes
  // long.
  const auto plain = std::span(identity).first(sealed.size() - 16);
  if (!crypto::aead_chacha20_open(plain, k.t2.span(), 0, sealed, h)) return {};

  Device::CertHash cert_hash{};
  // Takes the hash only; a stamp behind it is neither read nor checked here.
  std::copy_n(identity.begin(), cert_hash.size(), cert_hash.begin());
  SharedPeer peer = find_hash(cert_hash);
  if (!peer) return {};
  // Filled in only once a peer is found. The private key and the ciphertext travel with the shared
  // secret, so the holder can tell what it was derived from, and the shared pointer keeps that key
  // alive even if the device changes its own.
  decapsulation.secret_key = pq_private_key;
  std::copy(mce.begin(), mce.end(), decapsulation.ciphertext.begin());
  return {std::move(peer), std::move(decapsulation)};
}

}  // namespace

// Shared by peer_for_packet and sender_of, which differ in how the peer maps are reached and in
// what a signed membership does. Both differences come in as callables, so the choice of sender
// per message type exists once.
template <class ByKey, class ByHash, class OnSignedMembership>
Device::PacketPeer Device::match_sender(const noise::ParsedPacket& packet,
                                        const handshakecert::PrivateKey& static_private,
                                        const handshakecert::PublicKey& static_public,
                                        std::span<const uint8_t, 32> handshake_key,
                                        const ByKey& by_key, const ByHash& by_hash,
                                        const OnSignedMembership& on_signed_membership) const {
  return std::visit(
      Overloaded{
          [&](const noise::HandshakeInit& p) -> PacketPeer {
            // The return type is spelled out because a braced list has none to deduce. A classic
            // initiation involves no KEM, hence no decapsulation beside the peer.
            return {classic_sender(p, static_private, static_public, by_key), std::nullopt};
          },
          [&](const noise::HandshakeInitPq35& p) {
            return pq_sender(p.ephemeral, p.mce, p.sealed, pq_private_key_, handshake_key,
                             by_hash, name_);
          },
          [&](const noise::HandshakeInitPost35& p) {
            // This form seals the cert_hash without a stamp, so its field is `identity` rather
            // than `sealed`; pq_sender tells the two apart by length alone.
            return pq_sender(p.ephemeral, p.mce, p.identity, pq_private_key_, handshake_key,
                             by_hash, name_);
          },
          [&](const noise::HandshakeResponse& p) -> PacketPeer {
            // Messages after the initiation carry an index, so a map lookup is enough and no key
            // is touched. `peers_by_idx_` is read without a lock of its own here, so the caller's
            // hold on the device must keep it from changing.
            return {find(peers_by_idx_, p.receiver_idx), std::nullopt};
          },
          [&](const noise::HandshakeResponsePq35& p) -> PacketPeer {
            return {find(peers_by_idx_, p.receiver_idx), std::nullopt};
          },
          [&](const noise::HandshakeResponsePost35& p) -> PacketPeer {
            return {find(peers_by_idx_, p.receiver_idx), std::nullopt};
          },
          [&](const noise::CookieReply& p) -> PacketPeer {
            return {find(peers_by_idx_, p.receiver_idx), std::nullopt};
          },
          [&](const noise::ParsedPacket::Data& p) -> PacketPeer {
            return {find(peers_by_idx_, p.packet.receiver_idx), std::nullopt};
          },
          [&](const noise::ParsedPacket::ProtocolData& p) -> PacketPeer {
            common::log::debug(kDeviceTarget, "Handling protocol data packet from peer.");
            return {find(peers_by_idx_, p.packet.receiver_idx), std::nullopt};
          },
          [&](const noise::ParsedPacket::MembershipAnonymous&) -> PacketPeer { return {}; },
          [&](const noise::ParsedPacket::MembershipSigned& p) -> PacketPeer {
            // The message is consumed by the callback, and the empty result tells the caller that
            // there is no peer to pass it to.
            on_signed_membership(p.message);
            return {};
          },
      },
      packet.value());
}

// For a caller that already holds both maps locked for reading: the lookups use the references
// passed in and take no map lock. A signed membership changes the multicast database as a side
// effect, although the method is const.
Device::PacketPeer Device::peer_for_packet(const noise::ParsedPacket& packet,
                                           const handshakecert::PrivateKey& static_private,
                                           const handshakecert::PublicKey& static_public,
                                           std::span<const uint8_t, 32> handshake_key,
                                           const PeerMap& peers,
                                           const PeersByCertHash& peers_by_cert_hash) const {
  const auto by_key = [&peers](const PeerKey& key) { return in_map(peers, key); };
  const auto by_hash = [&peers_by_cert_hash](const CertHash& hash) {
    return in_map(peers_by_cert_hash, hash);
  };
  return match_sender(packet, static_private, static_public, handshake_key, by_key, by_hash,
                      [&](const noise::MembershipMessage& message) {
                        apply_signed_membership(message, handshake_key, peers_by_cert_hash);
                      });
}

// The form without side effects: signed memberships are ignored, and the caller passes no maps
// because each lookup locks its own.
Device::PacketPeer Device::sender_of(const noise::ParsedPacket& packet,
                                     const handshakecert::PrivateKey& static_private,
                                     const handshakecert::PublicKey& static_public,
                                     std::span<const uint8_t, 32> handshake_key) const {
  // The guard is a temporary that lasts until the returned pointer has been copied. The key
  // agreement and the opening come before the lookup, so the map is locked only for the search
  // itself.
  const auto by_key = [this](const PeerKey& key) { return in_map(*peers_.read(), key); };
  const auto by_hash = [this](const CertHash& hash) {
    return in_map(*peers_by_cert_hash_.read(), hash);
  };
  return match_sender(packet, static_private, static_public, handshake_key, by_key, by_hash,
                      [](const noise::MembershipMessage&) {});
}

void Device::apply_signed_membership(const noise::MembershipMessage& frame,
                                     std::span<const uint8_t, 32> handshake_key,
                                     const PeersByCertHash& peers_by_cert_hash) const {
  // Taken before the peer's lock further down, in the device's lock order (multicast database,
  // then peer). Turning the two round could deadlock with a thread that follows that order.
  auto db = multicast_db_->write();
  // The key is only tested, not used: a device without one ignores signed memberships altogether.
  if (!pq_private_key_) {
    common::log::debug(kDeviceTarget, "pq priv key not set");
    return;
  }
  const noise::MulticastMembershipMessage message{frame.sender_idx, frame.random, frame.ciphertext};
  // The map's read lock is the caller's; the lookups run under it.
  const noise::PeerCertFinder finder = [&peers_by_cert_hash](const CertHash& hash) {
    return lookup_cert(peers_by_cert_hash, hash);
  };
  auto record = noise::handshake::parse_signed_multicast_membership(finder, handshake_key, message);
  // A message that does not parse is dropped with the database unchanged.
  if (!record) return;
  // The record names its sender by hash, so the peer is looked up once more. The caller's lock
  // keeps the map from changing since the parse.
  const auto it = peers_by_cert_hash.find(record->cert_hash);
  if (it == peers_by_cert_hash.end()) return;
  auto peer = it->second->read();
  // Skips building the text forms of the key and the address, which are evaluated as arguments
  // even when trace logging is off.
  if (common::log::enabled(common::log::Level::Trace, kDeviceTarget)) {
    common::log::trace(kDeviceTarget,
                       "register_udp_handler Got a multicast membership message peer cert {} "
                       "multicast addr {} listener addr {} join {} peer OVL {}",
                       common::debug_bytes(record->peer_cert_public_key), record->multicast_addr,
                       record->listener_lan_addr, record->join,
                       common::debug_optional(peer->addressinfo().return_address));
  }
  // The listener is stored under the peer's certificate public key, which outbound_peers later
  // resolves with find_peer_by_cert. `join` says whether it is added or removed, and the
  // listener's LAN address is only logged.
  noise::mcast_database_update(*db, record->multicast_addr, record->peer_cert_public_key,
                               record->join);
}

}  // namespace glenwick::device
