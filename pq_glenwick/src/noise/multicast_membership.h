#pragma once
// The two membership messages a device sends its peers outside any session:
//
// - type 128 (anonymous, 212 bytes): this side's current X25519 static public
//   key, masked and signed with the handshake certificate. A post-quantum
//   tunnel sends one right ahead of every fresh initiation; the receiving
//   device takes the key as the peer's new static key (key rotation).
//   Writer handshake::format_multicast_membership (handshake.h), reader
//   parse_multicast_membership_anon.
// - type 129 (signed, 177 bytes): one IGMP join or leave seen on this side's
//   LAN (group, listener, join flag), signed with the certificate. Writer
//   format_multicast_membership_message, reader
//   handshake::parse_signed_multicast_membership.
//
// Bodies are sealed with the public key chain of membership_key_chain.h, so a
// reader trusts a message only through its Ed25519 signature, checked against
// the certificate key the device has registered for the sender's cert_hash.
//
// Type-128 plaintext (124): [16] cert_hash [12] TAI64N stamp
//   [32] static public XOR hash_h4 [64] signature over
//   (certificate key || stamp || static public).
// Type-129 plaintext (89): [16] cert_hash [4] group [4] listener (IPv4,
//   network order) [1] join (not 0 = join) [64] signature over
//   (certificate key || group || listener || join).
//
// Both writers close the message with mac1/mac2 computed on a copy of the
// tunnel's cookie state: the MAC step records the message's mac1 as the one a
// cookie reply must answer, and these messages must not displace the mac1 of a
// pending initiation.
//
// Threads: the writers run under the tunnel's locks (see each); the readers run
// on the device's receive threads, need no lock of their own and change nothing.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/ip_address.h"
#include "common/result.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/multicast_membership_message.h"
#include "pq_glenwick/src/noise/tai64n.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

class Tunn;
struct Handshake;

// A verified type-128 message.
struct AnonMembership {
  Tai64N timestamp;  // as carried (seconds keep their TAI64 offset)
  uint32_t sender_idx = 0;
  std::array<uint8_t, 32> peer_cert_public_key{};  // the key the signature verified with
  std::array<uint8_t, 16> cert_hash{};
  handshakecert::PublicKey public_key;  // the sender's X25519 static key, unmasked
};

// A verified type-129 message, as mcast_database_update consumes it.
struct SignedMembership {
  std::array<uint8_t, 32> peer_cert_public_key{};  // the key the signature verified with
  std::array<uint8_t, 16> cert_hash{};
  uint32_t sender_idx = 0;
  common::IpAddress multicast_addr;     // IPv4
  common::IpAddress listener_lan_addr;  // IPv4
  bool join = false;
};

// What the device's peers_by_cert_hash map holds under a cert_hash.
struct PeerCertLookup {
  enum class Outcome : uint8_t { Found, NoPeer, NoCert };
  Outcome outcome = Outcome::NoPeer;
  std::array<uint8_t, 32> cert_public_key{};  // the peer's certificate key, when Found
};
// Looks a cert_hash up and copies the peer's certificate key out. The device
// supplies it: it takes the map's read lock (or runs under the one its caller
// already holds, never locking the map twice), read-locks the peer found while
// copying, and releases the peer before the map.
using PeerCertFinder = std::function<PeerCertLookup(const std::array<uint8_t, 16>& cert_hash)>;

// Writes the 177-byte type-129 message into dst and returns it. The caller
// holds the tunnel's write lock and its handshake lock (`handshake` is the
// record that lock guards); no timer changes. sender_idx is the handshake's
// current next_index, not advanced. Errors: CertNotSet without a certificate
// (Error line from handshake::cert_params), WrongKey when the certificate's
// halves do not form one key pair, IncorrectValue for a non-IPv4 address.
[[nodiscard]] common::Result<std::span<uint8_t>, TunnelError> format_multicast_membership_message(
    const Tunn& tunnel, const Handshake& handshake, const common::IpAddress& multicast_addr,
    const common::IpAddress& listener_lan_addr, bool join,
    std::span<uint8_t, kMembershipSignedSize> dst);

// Reads a type-128 frame. receiver_key is K, the receiving device's own
// certificate key (the caller decides what stands in without one). Errors:
// CertNotSet without own_certificate (no log) or when the sender's peer has no
// certificate key ("Err: Cert not set"); InvalidAeadTag when the body does not
// open (another K); InvalidPacket for a type-129 frame, an unknown cert_hash
// ("Cannot get peer from hash {}" at Debug: a sender that is not yet our
// peer, as in every start), a certificate key that is no Ed25519 point
// or a signature that does not verify (no log). The stamp is not compared with
// earlier ones; that is the caller's business.
[[nodiscard]] common::Result<AnonMembership, TunnelError> parse_multicast_membership_anon(
    const PeerCertFinder& peers_by_cert_hash, std::span<const uint8_t, 32> receiver_key,
    const std::shared_ptr<const handshakecert::HandshakeCert>& own_certificate,
    const MulticastMembershipMessage& message);

namespace handshake {

// Reads a type-129 frame; errors as parse_multicast_membership_anon (less the
// own-certificate case), plus the Error lines "Cannot extract public key from
// certificate key" and "Invalid multicast membership SIG".
[[nodiscard]] common::Result<SignedMembership, TunnelError> parse_signed_multicast_membership(
    const PeerCertFinder& peers_by_cert_hash, std::span<const uint8_t, 32> receiver_key,
    const MulticastMembershipMessage& message);

}  // namespace handshake
}  // namespace glenwick::noise
