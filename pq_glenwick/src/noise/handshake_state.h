#pragma once
// The state of one handshake exchange, kept in a tunnel's Handshake record:
// nothing in flight, an initiation sent (waiting for its response), an
// initiation received (only between accepting it and writing the response), or
// abandoned by the timers.
//
// Debug texts never show key material: hashes, chaining keys and ephemeral
// secrets print as "(Secret key)".

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/secret.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/handshakecert/public_key.h"

namespace glenwick::noise {

// The initiator's ephemeral secret, by tag: 0 X25519 (classic), 1 Varlow and
// 2 Kyber768 (KEM secret keys of the post-quantum formats).
struct EphemeralX25519 {
  handshakecert::PrivateKey key;
};
struct EphemeralVarlow {
  common::SecretBytes key;
};
struct EphemeralKyber768 {
  common::SecretBytes key;
};
using EphemeralSecret = std::variant<EphemeralX25519, EphemeralVarlow, EphemeralKyber768>;

// The responder's record of the initiator's ephemeral public key, by tag:
// 0 X25519 (classic), 1 Varlow (every post-quantum initiation, whichever KEM
// made the key).
struct VarlowPublicKey {
  std::vector<uint8_t> content;
};
using KemPublicKey = std::variant<handshakecert::PublicKey, VarlowPublicKey>;

// "X25519(PublicKey([..]))" or
// "Varlow(VarlowPublicKey { content: PublicKey { bytes: [..] } })".
std::string debug_string(const KemPublicKey& key);

struct HandshakeInitSentState {
  uint32_t local_index = 0;
  common::SecretArray<32> hash;
  common::SecretArray<32> chaining_key;
  EphemeralSecret ephemeral_private;
  common::MonoTime time_sent{};
};

struct HandshakeInitReceivedState {
  common::SecretArray<32> hash;
  common::SecretArray<32> chaining_key;
  KemPublicKey peer_ephemeral_public;
  uint32_t peer_index = 0;
};

struct HandshakeNone {};
struct HandshakeExpired {};

// Tags in this order: None, InitSent, InitReceived, Expired.
using HandshakeState = std::variant<HandshakeNone, HandshakeInitSentState,
                                    HandshakeInitReceivedState, HandshakeExpired>;

// An initiation sent or received and not yet answered.
[[nodiscard]] inline bool is_in_progress(const HandshakeState& s) {
  return std::holds_alternative<HandshakeInitSentState>(s) ||
         std::holds_alternative<HandshakeInitReceivedState>(s);
}
[[nodiscard]] inline bool is_expired(const HandshakeState& s) {
  return std::holds_alternative<HandshakeExpired>(s);
}

// "None", "Expired", "InitSent(HandshakeInitSentState { local_index: .., hash:
// (Secret key), chaining_key: (Secret key), ephemeral_private: (Secret key),
// time_sent: ..ns })", "InitReceived { hash: (Secret key), chaining_key: (Secret
// key), peer_ephemeral_public: .., peer_index: .. }". `pretty` gives the
// multi-line form with four-space indents and trailing commas.
std::string debug_string(const HandshakeState& state, bool pretty = false);

}  // namespace glenwick::noise
