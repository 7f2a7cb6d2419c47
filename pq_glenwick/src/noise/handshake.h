#pragma once
// The tunnel's handshake record and the classic Noise IKpsk2 exchange of the
// WireGuard protocol (X25519, ChaCha20-Poly1305, BLAKE2s): a 148-byte
// initiation answered by a 92-byte response, after which both sides hold a new
// transport Session. Two differences from WireGuard, which both peers apply:
// mac1 and cookie keys derive from the receiver's handshake-certificate key
// when the tunnel knows it, and the response mixes in the configured
// preshared key or 32 zero bytes.
//
// The post-quantum formats share this record, the index counter, the TAI64N
// clock, the state machine, the initiation-writer frame, the MAC step and the
// session installation; they replace only the message bodies.
//
// Threads: the Handshake lives in the tunnel's handshake mutex
// (Tunn::handshake()). The initiation writer and the two acceptors take that
// mutex themselves and release it before installing a session.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/random.h"
#include "common/result.h"
#include "common/secret.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/handshake_state.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/peer_pq_key.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/src/noise/tai64n.h"
#include "pq_glenwick/src/noise/tunn_result.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

class Tunn;

// C0 = BLAKE2s("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s") and
// H0 = BLAKE2s(C0 || "WireGuard v1 zx2c4 Jason@zx2c4.com"), from the WireGuard
// protocol paper.
inline constexpr std::array<uint8_t, 32> kInitialChainKey = {
    0x60, 0xe2, 0x6d, 0xae, 0xf3, 0x27, 0xef, 0xc0, 0x2e, 0xc3, 0x35, 0xe2, 0xa0, 0x25, 0xd2, 0xd0,
    0x16, 0xeb, 0x42, 0x06, 0xf8, 0x72, 0x77, 0xf5, 0x2d, 0x38, 0xd1, 0x98, 0x8b, 0x78, 0xcd, 0x36};
inline constexpr std::array<uint8_t, 32> kInitialHash = {
    0x22, 0x11, 0xb3, 0x61, 0x08, 0x1a, 0xc5, 0x66, 0x69, 0x12, 0x43, 0xdb, 0x45, 0x8a, 0xd5, 0x32,
    0x2d, 0x9c, 0x6c, 0x66, 0x22, 0x93, 0xe8, 0xb7, 0x0e, 0xe1, 0x9c, 0x65, 0xba, 0x07, 0x9e, 0xf3};

// The tunnel's fixed handshake parameters, built once by Tunn::open.
struct NoiseParams {
  std::shared_ptr<const handshakecert::PrivateKey> static_private;
  handshakecert::PublicKey static_public;
  handshakecert::PublicKey peer_static_public;
  // X25519(static_private, peer_static_public); absent when the peer's key is
  // of small order (the result would be all zeros): no handshake can succeed.
  std::optional<common::SecretArray<32>> static_shared_secret;
  // BLAKE2s("mac1----" || peer certificate key, or peer static key without one).
  std::array<uint8_t, 32> mac1_send_key{};
  std::optional<common::SecretArray<32>> preshared_key;
  std::shared_ptr<const handshakecert::HandshakeCert> certificate;
  std::shared_ptr<const handshakecert::CertPublicKey> peer_cert_public_key;
  std::shared_ptr<const common::SecretBytes> pq_private_key;
  std::optional<std::string> peer_pq_key_file;
  // The key in that file, read once (set exactly when peer_pq_key_file is).
  std::shared_ptr<PeerPqKey> peer_pq_key;
  uint64_t peer_protocol_version = 0;
  std::string device_name;
  std::string peer_endpoint_id;
};

// One per tunnel, inside the tunnel's handshake mutex.
struct Handshake {
  Handshake(NoiseParams p, uint32_t tunnel_index, const common::Clock& c);

  NoiseParams params;
  uint32_t next_index;  // last local index handed out
  HandshakeState state = HandshakeNone{};
  // The exchange `state` displaced, so that a late answer to it still completes.
  HandshakeState previous = HandshakeNone{};
  crypto::CookieState cookies;
  Tai64N last_initiation_timestamp;  // newest accepted from the peer
  Tai64nClock clock;
  std::optional<uint32_t> last_rtt_ms;

  // The next local index: the tunnel index in the upper 24 bits, a counter
  // running 1, 2, .., 255, 0, 1, .. in the low byte (so index & 7 cycles
  // through all eight session slots).
  uint32_t next_local_index();

  [[nodiscard]] bool is_in_progress() const { return noise::is_in_progress(state); }
  [[nodiscard]] bool is_expired() const { return noise::is_expired(state); }
  // last_rtt_ms := whole milliseconds from `sent` to `now` (0 when the clock
  // reads earlier).
  void record_rtt(common::MonoTime sent, common::MonoTime now);

  // is_in_progress(), with the Debug line "{} is handshake in progress for {}? {}".
  [[nodiscard]] bool log_in_progress() const;
};

namespace handshake {

// Writes an initiation into dst (148 bytes classic; the post-quantum formats
// when the method and the peer's key file call for them). Done when a
// handshake is in progress and `force` is false. Takes the handshake lock.
[[nodiscard]] TunnResult format_handshake_initiation(Tunn& tunnel, HandshakeMethod method,
                                                     CpaKem cpa_kem, std::span<uint8_t> dst,
                                                     bool force);

// The type-128 anonymous membership message that precedes a fresh
// initiation. dst holds 212 bytes. Done when nothing is to be sent.
[[nodiscard]] TunnResult format_multicast_membership(Tunn& tunnel, HandshakeMethod method,
                                                     std::span<uint8_t, 212> dst);

// A copy of the certificate's public key; without a certificate an Error
// line "Certificate not set in params" and nothing.
[[nodiscard]] std::optional<handshakecert::CertPublicKey> cert_params(
    const std::shared_ptr<const handshakecert::HandshakeCert>& certificate);

// The pre-shared value of the post-quantum formats and the membership
// messages: the configured preshared key, else cert_xor_hash(peer cert key,
// own cert key); CertNotSet when either certificate key is missing.
[[nodiscard]] common::Result<common::SecretArray<32>, TunnelError> derive_cert_psk(
    const Handshake& handshake);

// BLAKE2s-256 of a XOR b (symmetric, so both peers get the same value).
[[nodiscard]] common::SecretArray<32> cert_xor_hash(std::span<const uint8_t, 32> a,
                                                    std::span<const uint8_t, 32> b);

}  // namespace handshake

// Responder side of a classic exchange: checks the initiation (static key,
// TAI64N replay rule), writes the 92-byte response into dst and installs the
// new session. WriteToNetwork with the response, or Err.
[[nodiscard]] TunnResult accept_handshake_initiation(Tunn& tunnel, const HandshakeInit& init,
                                                     std::span<uint8_t> dst);

// Initiator side: completes the exchange of a pending InitSent (current or
// previous) whose index the response names, installs the session and makes
// it current. WriteToNetwork with the session's first packet (a 32-byte
// keepalive, counter 0), or Err.
[[nodiscard]] TunnResult accept_handshake_response(Tunn& tunnel, const HandshakeResponse& response,
                                                   std::span<uint8_t> dst);

struct ResponseAndSession {
  std::span<uint8_t> response;
  std::shared_ptr<Session> session;
};
// Writes the 92-byte response for the InitReceived in handshake.state (which
// it takes out, leaving None) and makes the responder's session. The caller
// holds the handshake lock; dst holds at least 92 bytes.
[[nodiscard]] common::Result<ResponseAndSession, TunnelError> send_handshake_response(
    Handshake& handshake, std::span<uint8_t> dst, common::RandomSource& random);

}  // namespace glenwick::noise
