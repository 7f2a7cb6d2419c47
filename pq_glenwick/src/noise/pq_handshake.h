#pragma once
// The post-quantum handshake formats. They keep the classic frame (handshake
// record and lock, state machine, local indices, TAI64N clock, mac1/mac2,
// session installation) and replace the key exchange:
//   - the initiator's ephemeral X25519 key becomes an ephemeral KEM key pair
//     (Kyber768, or the Varlow KEM in pq35); the responder encapsulates to it;
//   - the static Diffie-Hellman steps become Classic McEliece 460896
//     encapsulations to each side's static McEliece key;
//   - the initiator proves who it is with a sealed 16-byte identity block (the
//     cert_hash of its handshake-certificate key) instead of its static key;
//   - the pre-shared value is always handshake::derive_cert_psk.
// pq35 (types 1 and 2) goes to peers below 3.6.0, post35 (types 141 and 142)
// to 3.6.0 and later; the responder answers in the format it received.
//
// Threads: every operation runs under the tunnel's handshake lock (the accept
// operations take it themselves and release it before installing a session),
// with the tunnel lock held exclusively by the caller. read_pq_key_file and
// blocks_equal_16 hold no state.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/log_throttle.h"
#include "common/result.h"
#include "common/secret.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/peer_pq_key.h"
#include "pq_glenwick/src/noise/pq_kem.h"
#include "pq_glenwick/src/noise/tunn_result.h"

namespace glenwick::noise {

class Tunn;

// Peers at this version or later get post35.
inline constexpr uint64_t kPost35Version = uint64_t{3} << 32 | uint64_t{6} << 16;

namespace handshake {

// The peer's McEliece public key from its file: the whole file is the
// standard base64 text (padding, no white space, nothing else) of the raw key.
// Empty on any failure, after the Warn line "Cannot read {}: {} (if not found,
// it was either deleted or simply not generated yet)" (unreadable) or the
// Error line "PQ key file content is not valid - you will need to register
// again." (not base64, or empty). The length check (524160) is the caller's.
// Only a regular file is read, opened without following a link and without
// blocking, and only when it is no longer than kMaxPqKeyFileBytes.
// `stamp`, when given, receives the stamp of the file read.
[[nodiscard]] std::vector<uint8_t> read_pq_key_file(const std::string& path,
                                                   PeerPqKey::FileStamp* stamp = nullptr);

// The longest text a valid key file can hold: the base64 of a 524160-byte key
// (698880 characters) and a line end (which makes it invalid, but is the one
// plausible slip worth reading to report).
inline constexpr uint64_t kMaxPqKeyFileBytes = 4 * ((pq::kMcEliecePublicKeyBytes + 2) / 3) + 1;
static_assert(kMaxPqKeyFileBytes == 698881);

// A McEliece secret key fit for decapsulation: exactly 13568 bytes.
[[nodiscard]] inline bool is_valid_pq_private_key(std::span<const uint8_t> key) {
  return key.size() == pq::kMcElieceSecretKeyBytes;
}

// The pq35 response ([4] type=2 [4] sender [4] receiver [960] ct_e [188] ct_r
// [16] empty [16] mac1 [16] mac2) and the responder's session, for the
// InitReceived in handshake.state (taken out, leaving None). dst holds at
// least 1208 bytes.
[[nodiscard]] common::Result<ResponseAndSession, TunnelError> handshake_response_pq35(
    Handshake& handshake, std::span<uint8_t> dst, std::span<const uint8_t> ephemeral_ciphertext,
    const common::SecretArray<32>& ephemeral_secret, std::span<const uint8_t> mce_ciphertext,
    const common::SecretArray<32>& mce_secret);
// The post35 response (type 142, 1088-byte ct_e, 1336 bytes in all).
[[nodiscard]] common::Result<ResponseAndSession, TunnelError> handshake_response_post35(
    Handshake& handshake, std::span<uint8_t> dst, std::span<const uint8_t> ephemeral_ciphertext,
    const common::SecretArray<32>& ephemeral_secret, std::span<const uint8_t> mce_ciphertext,
    const common::SecretArray<32>& mce_secret);

}  // namespace handshake

// The McEliece decapsulation of a received initiation's ciphertext. The
// device makes it once, while it finds the initiation's sender (the identity
// block opens only with it), and hands it to that peer's tunnel with the
// packet, so that the slow decapsulation runs once per initiation. The
// tunnel's acceptance takes `shared_secret` only when it came from the same
// ciphertext and a byte-equal secret key; otherwise it decapsulates itself.
// Lives for one datagram's handling.
struct McElieceDecapsulation {
  std::shared_ptr<const common::SecretBytes> secret_key;  // the key it was made with
  std::array<uint8_t, pq::kMcElieceCiphertextBytes> ciphertext{};
  common::SecretArray<32> shared_secret;

  // True when decapsulating `ciphertext` with `key` gives `shared_secret`.
  // The key comparison runs in constant time.
  [[nodiscard]] bool matches(const common::SecretBytes& key,
                             std::span<const uint8_t, pq::kMcElieceCiphertextBytes> ct) const;
};

// True when `string` is 16 bytes equal to `block` (compared in constant time).
// Otherwise an Error line, target glenwick::noise: "Block lengths unequal: {}
// vs {}" (16, the string's length) or "Block lengths equal but content
// differs" (log_mismatch, through `mismatch_lines` when given), and false.
[[nodiscard]] bool blocks_equal_16(std::span<const uint8_t, 16> block,
                                   std::span<const uint8_t> string,
                                   common::log::Throttle* mismatch_lines = nullptr);

// Responder: checks a pq35/post35 initiation (identity block against the
// peer's certificate key, TAI64N replay rule), writes the response into dst and
// installs the new session. WriteToNetwork with the response, or Err
// (InvalidPacket without our McEliece secret key or the peer's key file, or
// when a KEM refuses the received key; InvalidAeadTag, WrongKey,
// WrongTai64nTimestamp, CertNotSet). `decapsulated`, when given and matching,
// stands in for the McEliece decapsulation; the outcome is the same.
[[nodiscard]] TunnResult accept_pq35_initiation(
    Tunn& tunnel, const HandshakeInitPq35& init, std::span<uint8_t> dst,
    const McElieceDecapsulation* decapsulated = nullptr);
[[nodiscard]] TunnResult accept_post35_initiation(
    Tunn& tunnel, const HandshakeInitPost35& init, std::span<uint8_t> dst,
    const McElieceDecapsulation* decapsulated = nullptr);

// Initiator: completes the pending pq35/post35 InitSent (current or previous)
// the response names, installs the session and makes it current.
// WriteToNetwork with the session's first packet (a 32-byte keepalive), or Err
// (UnexpectedPacket: no such InitSent, or one of another kind, which stays
// pending; InvalidPacket: a decapsulation failed or we hold no usable McEliece
// secret key; InvalidAeadTag; CertNotSet).
[[nodiscard]] TunnResult accept_pq35_response(Tunn& tunnel, const HandshakeResponsePq35& response,
                                              std::span<uint8_t> dst);
[[nodiscard]] TunnResult accept_post35_response(Tunn& tunnel,
                                                const HandshakeResponsePost35& response,
                                                std::span<uint8_t> dst);

}  // namespace glenwick::noise
