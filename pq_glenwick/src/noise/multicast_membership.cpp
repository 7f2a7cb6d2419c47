/*
 * Writes and reads the two sealed membership frames. A writer fills the head, derives h3 from the
 * random string and the receiver's key, signs its fields, then seals them with h3 as associated
 * data and appends the MACs. A reader recomputes h3, opens the body, uses the cert_hash inside to
 * look up the sender's certificate key and checks the signature with it. Writer and reader each
 * rebuild the signed bytes and hash inputs on their own, so field order and offsets have to change
 * on both sides together. The writers take keys, index and cookies from the tunnel's handshake
 * record; the readers keep no state.
 */
#include "pq_glenwick/src/noise/multicast_membership.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "common/bytes.h"
#include "common/log.h"
#include "common/secret.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/noise/cert_signature.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/membership_key_chain.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::noise {

namespace {

using Bytes32 = std::array<uint8_t, 32>;
using CertHash = std::array<uint8_t, 16>;

// K on the writing side: the peer's certificate key, or its static key when
// the tunnel knows no certificate key (the choice the mac1 key makes too).
std::span<const uint8_t, 32> receiver_key_of(const NoiseParams& p) {
  // The reader hashes its own K into h3, so if the two sides choose differently the body does not
  // open.
  return p.peer_cert_public_key ? p.peer_cert_public_key->as_bytes()
                                : p.peer_static_public.as_bytes();
}

// The frame's head: type, sender_idx, randomstring drawn from `random`.
// Returns hash_h3 for that random string.
Bytes32 write_head(std::span<uint8_t> msg, uint32_t type, uint32_t sender_idx,
                   std::span<const uint8_t, 32> receiver_key, common::RandomSource& random) {
  common::store_u32_le(msg.data(), type);
  common::store_u32_le(msg.data() + 4, sender_idx);
  // The random bytes are drawn straight into the frame and hashed from there, so the reader gets
  // the same h3 from the bytes it receives.
  const auto randomstring = msg.subspan<8, 32>();
  random.fill(randomstring);
  const Bytes32 h2 = handshake::hash_h2(receiver_key);
  return handshake::hash_h3(h2, std::span<const uint8_t, 32>(randomstring));
}

// Seals plaintext behind the head and closes the message with its MACs, on a
// copy of the cookie state (see the header).
void seal_and_mac(std::span<uint8_t> msg, std::span<const uint8_t> plaintext, const Bytes32& h3,
                  const NoiseParams& p, const crypto::CookieState& cookies, uint32_t sender_idx) {
  // The body takes the plaintext plus a 16-byte tag: 124 gives 140, ending at 40+140=180 and
  // leaving 32 bytes of 212 for the MACs. For type 129, 89 gives 105, ending at 145 of 177.
  // Sealing comes first because the MACs are computed over the finished bytes before them.
  crypto::aead_chacha20_seal(msg.subspan(kMembershipBodyOffset, plaintext.size() + 16),
                             handshake::key_k3(), 0, plaintext, h3);
  crypto::CookieState scratch = cookies;
  crypto::blake2s::append_macs(p.mac1_send_key, scratch, sender_idx, msg);
}

// Opens the body into `plaintext` (whose size fixes the accepted body size)
// and returns hash_h3.
common::Result<Bytes32, TunnelError> open_body(std::span<const uint8_t, 32> receiver_key,
                                               const MulticastMembershipMessage& message,
                                               std::span<uint8_t> plaintext) {
  const auto body = message.encrypted_multicast_membership_message;
  // The caller's buffer selects the frame type: a 124-byte buffer accepts only a 140-byte body, so
  // a type-129 frame given to the type-128 reader ends here as InvalidPacket and not as a tag
  // failure.
  if (body.size() != plaintext.size() + crypto::kAeadTagBytes) {
    return common::fail(TunnelError::InvalidPacket);
  }
  const Bytes32 h3 = handshake::hash_h3(handshake::hash_h2(receiver_key), message.randomstring);
  // The key takes no input from the message, so a different K shows up only through h3, and the
  // tag check then fails.
  if (!crypto::aead_chacha20_open(plaintext, handshake::key_k3(), 0, body, h3)) {
    return common::fail(TunnelError::InvalidAeadTag);
  }
  return h3;
}

// The sender's certificate key from the device's map, with the readers' logs.
common::Result<Bytes32, TunnelError> signer_key(const PeerCertFinder& peers_by_cert_hash,
                                                const CertHash& cert_hash) {
  // The two failures stay distinguishable for the caller: a known peer without a certificate key
  // gives CertNotSet, an unknown hash gives InvalidPacket.
  const PeerCertLookup found = peers_by_cert_hash(cert_hash);
  switch (found.outcome) {
    case PeerCertLookup::Outcome::Found:
      return found.cert_public_key;
    case PeerCertLookup::Outcome::NoCert:
      common::log::error(kHandshakeTarget, "Err: Cert not set");
      return common::fail(TunnelError::CertNotSet);
    case PeerCertLookup::Outcome::NoPeer:
      break;
  }
  // Not yet a peer of ours is the common case, and no fault: a peer that
  // learnt of us from the control service before we learnt of it sends its
  // key-rotation message ahead of its first initiation (and may send its
  // memberships); we drop them, as any initiation from an unknown sender,
  // until we add it.
  common::log::debug(kHandshakeTarget, "Cannot get peer from hash {}", cert_hash);
  return common::fail(TunnelError::InvalidPacket);
}

}  // namespace

// ---------------------------------------------------------------- type 128

namespace handshake {

// Holds the handshake lock to the end, so keys, index, clock stamp and cookies come from one state
// of the record. Done means that no message is due. The certificate and signing errors come after
// the head has been written, so on an error dst may hold a partial frame and must not be sent.
TunnResult format_multicast_membership(Tunn& tunnel, HandshakeMethod method,
                                       std::span<uint8_t, kMembershipAnonSize> dst) {
  auto hs = tunnel.handshake().lock();
  const NoiseParams& p = hs->params;
  common::log::debug(kNoiseTarget, "{} formatting key rotation message with {}", tunnel.name(),
                     method);
  // With an exchange in progress the method leaves before the expiry test, so the timers are not
  // reset on this path.
  if (hs->log_in_progress()) return TunnResult::Done{};
  // Like the initiation writer: an abandoned exchange restarts the timers,
  // even when no message follows.
  if (hs->is_expired()) tunnel.reset_timers();
  if (!p.peer_pq_key_file || method == HandshakeMethod::ClassicWireGuard) {
    return TunnResult::Done{};
  }

  // Read once because the same value goes into the head, h4 and the MAC step; the reader feeds the
  // index from the head into its own h4.
  const uint32_t sender_idx = hs->next_index;  // not advanced
  const Bytes32 h3 =
      write_head(dst, kMembershipAnonType, sender_idx, receiver_key_of(p), tunnel.random());
  // This test also guards the dereference of p.certificate at the signing step.
  const auto own = cert_params(p.certificate);
  if (!own) return TunnResult::err(TunnelError::CertNotSet);
  // The head can fall back to the peer's static key, but the mask below needs both certificate
  // keys, so here a missing one is an error.
  if (!p.peer_cert_public_key) return TunnResult::err(TunnelError::CertNotSet);
  const CertHash own_hash = handshakecert::cert_hash(*own);
  // One reading serves h4, the signature and the plaintext. The reader has only the transmitted
  // stamp, so a second reading would break both the unmasking and the signature.
  const auto stamp = hs->clock.stamp();

  // The reader always derives cert_xor_hash of the two certificate keys, so
  // the writer must too, also when the tunnel has an explicit preshared key
  // (derive_cert_psk would hand that key out and no peer could verify).
  const common::SecretArray<32> psk =
      cert_xor_hash(p.peer_cert_public_key->as_bytes(), own->as_bytes());
  // h4 is the 32-byte mask for the static key. It depends on the stamp and the sender's
  // certificate key, so the reader can derive it only after opening the body and finding the peer.
  const Bytes32 h4 = hash_h4(h3, sender_idx, stamp, own->as_bytes(), psk.span());

  // 32+12+32=76 bytes, with the static key in its unmasked form, so the reader has to unmask
  // before it can verify.
  std::array<uint8_t, 76> signed_part{};
  std::copy_n(own->as_bytes().begin(), 32, signed_part.begin());
  std::copy_n(stamp.begin(), 12, signed_part.begin() + 32);
  std::copy_n(p.static_public.bytes().begin(), 32, signed_part.begin() + 44);
  auto signature = sign_ed25519(*p.certificate, signed_part);
  if (!signature) return TunnResult::err(signature.error());

  // Fields start at 0, 16, 28 and 60, and 60+64=124. Only the hash of the certificate key travels;
  // the reader takes the key itself from its map.
  std::array<uint8_t, kMembershipAnonPlaintextSize> plaintext{};
  std::copy_n(own_hash.begin(), 16, plaintext.begin());
  std::copy_n(stamp.begin(), 12, plaintext.begin() + 16);
  // XOR with the same byte undoes itself: key byte 0x5A with mask byte 0x0F is sent as 0x55, and
  // 0x55 ^ 0x0F gives 0x5A again in the reader.
  for (size_t i = 0; i < 32; ++i) plaintext[28 + i] = p.static_public.bytes()[i] ^ h4[i];
  std::copy_n(signature->begin(), 64, plaintext.begin() + 60);
  seal_and_mac(dst, plaintext, h3, p, hs->cookies, sender_idx);

  // The packet-sent tick only: this is no initiation, so neither
  // time_last_initiation_sent nor time_last_handshake_started moves.
  tunnel.tick_packet_sent();
  return TunnResult::write_to_network(dst);
}

}  // namespace handshake

// Mirrors format_multicast_membership step by step: open, look up the signer, derive h4, unmask,
// verify. Each step needs the result of the one before, and a caller receives the unmasked key
// only if the signature holds.
common::Result<AnonMembership, TunnelError> parse_multicast_membership_anon(
    const PeerCertFinder& peers_by_cert_hash, std::span<const uint8_t, 32> receiver_key,
    const std::shared_ptr<const handshakecert::HandshakeCert>& own_certificate,
    const MulticastMembershipMessage& message) {
  // The reader's own certificate key is an input to the mask, so without it the work of opening
  // the body would be wasted.
  if (!own_certificate) return common::fail(TunnelError::CertNotSet);
  std::array<uint8_t, kMembershipAnonPlaintextSize> plaintext{};
  const auto h3 = open_body(receiver_key, message, plaintext);
  if (!h3) return common::fail(h3.error());

  AnonMembership out;
  // At this point the hash is only a claim by the sender. It selects which registered key the
  // signature must verify with.
  std::copy_n(plaintext.begin(), 16, out.cert_hash.begin());
  auto peer_key = signer_key(peers_by_cert_hash, out.cert_hash);
  if (!peer_key) return common::fail(peer_key.error());
  out.peer_cert_public_key = *peer_key;

  const auto stamp = std::span<const uint8_t>(plaintext).subspan<16, 12>();
  // The receiver's certificate key goes first and the sender's second, as in the writer, where the
  // peer is the receiver. Keep both calls in the same order.
  const common::SecretArray<32> psk =
      handshake::cert_xor_hash(own_certificate->public_key().as_bytes(), out.peer_cert_public_key);
  const Bytes32 h4 =
      handshake::hash_h4(*h3, message.sender_idx, stamp, out.peer_cert_public_key, psk.span());
  Bytes32 static_public{};
  // A wrong mask raises no error here; it yields a different key, which the signature check below
  // then rejects.
  for (size_t i = 0; i < 32; ++i) static_public[i] = plaintext[28 + i] ^ h4[i];

  // The first 32 bytes are the registered key and not anything from the message, which ties the
  // signature to the peer that was looked up.
  std::array<uint8_t, 76> signed_part{};
  std::copy_n(out.peer_cert_public_key.begin(), 32, signed_part.begin());
  std::copy(stamp.begin(), stamp.end(), signed_part.begin() + 32);
  std::copy_n(static_public.begin(), 32, signed_part.begin() + 44);
  const auto signature = std::span<const uint8_t>(plaintext).subspan<60, 64>();
  // Testing for anything but Valid folds an unusable key and a bad signature into one error.
  if (handshake::verify_ed25519(out.peer_cert_public_key, signed_part, signature) !=
      handshake::Ed25519Check::Valid) {
    return common::fail(TunnelError::InvalidPacket);
  }

  out.timestamp = Tai64N::from_bytes(stamp);
  out.sender_idx = message.sender_idx;
  out.public_key = handshakecert::PublicKey(static_public);
  return out;
}

// ---------------------------------------------------------------- type 129

common::Result<std::span<uint8_t>, TunnelError> format_multicast_membership_message(
    const Tunn& tunnel, const Handshake& handshake, const common::IpAddress& multicast_addr,
    const common::IpAddress& listener_lan_addr, bool join,
    std::span<uint8_t, kMembershipSignedSize> dst) {
  common::log::trace(kHandshakeTarget, "handshake::format_multicast_membership_message");
  // The layout has four bytes for each address, so other families are refused before dst is
  // touched.
  if (!multicast_addr.is_v4() || !listener_lan_addr.is_v4()) {
    return common::fail(TunnelError::IncorrectValue);
  }
  const NoiseParams& p = handshake.params;
  const uint32_t sender_idx = handshake.next_index;  // not advanced
  const Bytes32 h3 =
      write_head(dst, kMembershipSignedType, sender_idx, receiver_key_of(p), tunnel.random());
  // The parameter named handshake does not hide the namespace here, because C++ ignores variables
  // when it looks up a name before "::".
  const auto own = handshake::cert_params(p.certificate);
  if (!own) return common::fail(TunnelError::CertNotSet);
  const CertHash own_hash = handshakecert::cert_hash(*own);

  // 32+4+4+1=41 bytes: key at 0, group at 32, listener at 36, join flag at 40.
  std::array<uint8_t, 41> signed_part{};
  std::copy_n(own->as_bytes().begin(), 32, signed_part.begin());
  std::copy_n(multicast_addr.bytes().begin(), 4, signed_part.begin() + 32);
  std::copy_n(listener_lan_addr.bytes().begin(), 4, signed_part.begin() + 36);
  signed_part[40] = join ? 1 : 0;
  common::log::trace(kHandshakeTarget, "multicast_membership_message (SEND)={} (len {})",
                     signed_part, signed_part.size());
  auto signature = handshake::sign_ed25519(*p.certificate, signed_part);
  if (!signature) return common::fail(signature.error());
  common::log::trace(kHandshakeTarget,
                     "Format: signed message is {} (len {}) pub key is {}  (len {}) sig is {} "
                     "(len {})",
                     signed_part, signed_part.size(), own->as_bytes(), own->as_bytes().size(),
                     *signature, signature->size());

  std::array<uint8_t, kMembershipSignedPlaintextSize> plaintext{};
  std::copy_n(own_hash.begin(), 16, plaintext.begin());
  // Group, listener and flag are copied as one 9-byte run from the signed bytes, so what is sent
  // is what was signed. The run ends at 16+9=25, where the signature starts, and 25+64=89.
  std::copy_n(signed_part.begin() + 32, 9, plaintext.begin() + 16);
  std::copy_n(signature->begin(), 64, plaintext.begin() + 25);
  seal_and_mac(dst, plaintext, h3, p, handshake.cookies, sender_idx);
  common::log::debug(kNoiseTarget, "Sending multicast_membership");
  return std::span<uint8_t>(dst);
}

namespace handshake {

// Opens the body, finds the signer and verifies before any address or flag is handed out. It needs
// no certificate of its own, since nothing in this plaintext is masked.
common::Result<SignedMembership, TunnelError> parse_signed_multicast_membership(
    const PeerCertFinder& peers_by_cert_hash, std::span<const uint8_t, 32> receiver_key,
    const MulticastMembershipMessage& message) {
  common::log::trace(kHandshakeTarget, "Parse multicast membership packet {}", message);
  common::log::trace(kHandshakeTarget, "Encrypted encrypted_multicast_membership_message = {}",
                     message.encrypted_multicast_membership_message);
  // Arguments are evaluated before the log call could discard them, so this test spares the key
  // and hash computations when tracing is off.
  if (common::log::enabled(common::log::Level::Trace, kHandshakeTarget)) {
    common::log::trace(kHandshakeTarget, "key_k3 = {} hash_h3 = {}", key_k3(),
                       hash_h3(hash_h2(receiver_key), message.randomstring));
  }
  std::array<uint8_t, kMembershipSignedPlaintextSize> plaintext{};
  if (auto opened = open_body(receiver_key, message, plaintext); !opened) {
    return common::fail(opened.error());
  }
  common::log::trace(kHandshakeTarget, "Opened: {}", plaintext);

  SignedMembership out;
  std::copy_n(plaintext.begin(), 16, out.cert_hash.begin());
  auto peer_key = signer_key(peers_by_cert_hash, out.cert_hash);
  if (!peer_key) return common::fail(peer_key.error());
  out.peer_cert_public_key = *peer_key;

  std::array<uint8_t, 41> signed_part{};
  std::copy_n(out.peer_cert_public_key.begin(), 32, signed_part.begin());
  // The nine bytes are taken raw, before any decoding, so the signature covers the flag byte
  // exactly as sent.
  std::copy_n(plaintext.begin() + 16, 9, signed_part.begin() + 32);
  const auto signature = std::span<const uint8_t>(plaintext).subspan<25, 64>();
  const Ed25519Check check = verify_ed25519(out.peer_cert_public_key, signed_part, signature);
  // Handled apart from an invalid signature only for its own log line; the caller gets the same
  // error for both.
  if (check == Ed25519Check::BadKey) {
    common::log::error(kHandshakeTarget, "Cannot extract public key from certificate key");
    return common::fail(TunnelError::InvalidPacket);
  }
  const bool valid = check == Ed25519Check::Valid;
  common::log::trace(kHandshakeTarget,
                     "Parse signed multicast membership message is {} (len {}) key is {} (len {}) "
                     "sig is {} (len {}) sig_valid {}",
                     signed_part, signed_part.size(), out.peer_cert_public_key,
                     out.peer_cert_public_key.size(), signature, signature.size(), valid);
  if (!valid) {
    common::log::error(kHandshakeTarget, "Invalid multicast membership SIG");
    return common::fail(TunnelError::InvalidPacket);
  }
  common::log::trace(kHandshakeTarget, "SIG OK");

  out.sender_idx = message.sender_idx;
  out.multicast_addr =
      common::IpAddress::v4({plaintext[16], plaintext[17], plaintext[18], plaintext[19]});
  out.listener_lan_addr =
      common::IpAddress::v4({plaintext[20], plaintext[21], plaintext[22], plaintext[23]});
  // Any nonzero byte counts as a join: a signed flag of 2 verifies as 2 and reads as true.
  out.join = plaintext[24] != 0;
  return out;
}

}  // namespace handshake
}  // namespace glenwick::noise
