#pragma once
// The tunnel messages as views into a received datagram: the classic and the
// post-quantum handshake messages, the cookie reply, data packets and the two
// membership messages. Every integer is little-endian. Decoders check type and
// exact length; the MAC trailer of a handshake message is checked before the
// handshake code runs (by the datagram verification), so they only split
// fields.

#include <cstdint>
#include <span>

#include "common/result.h"
#include "pq_glenwick/src/noise/multicast_membership_message.h"  // kMembershipSigned*
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

inline constexpr uint32_t kHandshakeInitType = 1;
inline constexpr uint32_t kHandshakeResponseType = 2;
inline constexpr uint32_t kCookieReplyType = 3;
inline constexpr uint32_t kDataType = 4;
inline constexpr uint32_t kProtocolDataType = 5;
inline constexpr uint32_t kMembershipAnonymousType = 128;
inline constexpr uint32_t kHandshakeInitPost35Type = 141;
inline constexpr uint32_t kHandshakeResponsePost35Type = 142;

inline constexpr size_t kHandshakeInitSize = 148;
inline constexpr size_t kHandshakeResponseSize = 92;
inline constexpr size_t kHandshakeInitPq35Size = 1456;
// A pq35 initiation carrying a Varlow-KEM key: written, but never accepted.
inline constexpr size_t kHandshakeInitPq35VarlowSize = 1168;
inline constexpr size_t kHandshakeInitPost35Size = 1472;
inline constexpr size_t kHandshakeResponsePq35Size = 1208;
inline constexpr size_t kHandshakeResponsePost35Size = 1336;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kMembershipAnonymousSize = 212;
// mac1 and mac2 close every handshake message.
inline constexpr size_t kMacTrailerSize = 32;
// Header (type, receiver index, counter) plus the AEAD tag.
inline constexpr size_t kDataOverhead = 32;
inline constexpr size_t kDataHeaderSize = 16;

// [4] type=1 [4] sender [32] ephemeral [48] static (sealed) [28] timestamp
// (sealed) [16] mac1 [16] mac2 — 148 bytes.
struct HandshakeInit {
  uint32_t sender_idx = 0;
  std::span<const uint8_t, 32> unencrypted_ephemeral;
  std::span<const uint8_t, 48> encrypted_static;
  std::span<const uint8_t, 28> encrypted_timestamp;
};

// [4] type=2 [4] sender [4] receiver [32] ephemeral [16] empty (sealed)
// [16] mac1 [16] mac2 — 92 bytes.
struct HandshakeResponse {
  uint32_t sender_idx = 0;
  uint32_t receiver_idx = 0;
  std::span<const uint8_t, 32> unencrypted_ephemeral;
  std::span<const uint8_t, 16> encrypted_nothing;
};

// [4] type=1 [4] sender [1184] ephemeral Kyber768 key [188] McEliece
// ciphertext [44] identity block and TAI64N stamp (sealed together) [16] mac1
// [16] mac2 — 1456 bytes.
struct HandshakeInitPq35 {
  uint32_t sender_idx = 0;
  std::span<const uint8_t, 1184> ephemeral;
  std::span<const uint8_t, 188> mce;
  std::span<const uint8_t, 44> sealed;
};

// [4] type=141 [4] sender [1184] ephemeral Kyber768 key [188] McEliece
// ciphertext [32] identity block (sealed) [28] TAI64N stamp (sealed) [16] mac1
// [16] mac2 — 1472 bytes.
struct HandshakeInitPost35 {
  uint32_t sender_idx = 0;
  std::span<const uint8_t, 1184> ephemeral;
  std::span<const uint8_t, 188> mce;
  std::span<const uint8_t, 32> identity;
  std::span<const uint8_t, 28> timestamp;
};

// [4] type=2 [4] sender [4] receiver [960] KEM ciphertext (Kyber768 du 9 dv 3)
// [188] McEliece ciphertext [16] empty (sealed) [16] mac1 [16] mac2 — 1208 bytes.
struct HandshakeResponsePq35 {
  uint32_t sender_idx = 0;
  uint32_t receiver_idx = 0;
  std::span<const uint8_t, 960> ciphertext;
  std::span<const uint8_t, 188> mce;
  std::span<const uint8_t, 16> empty;
};

// [4] type=142 [4] sender [4] receiver [1088] Kyber768 ciphertext (du 10 dv 4)
// [188] McEliece ciphertext [16] empty (sealed) [16] mac1 [16] mac2 — 1336 bytes.
struct HandshakeResponsePost35 {
  uint32_t sender_idx = 0;
  uint32_t receiver_idx = 0;
  std::span<const uint8_t, 1088> ciphertext;
  std::span<const uint8_t, 188> mce;
  std::span<const uint8_t, 16> empty;
};

// [4] type=3 [4] receiver [24] nonce [32] cookie (XChaCha20-Poly1305 sealed)
// — 64 bytes.
struct CookieReply {
  uint32_t receiver_idx = 0;
  std::span<const uint8_t, 24> nonce;
  std::span<const uint8_t, 32> encrypted_cookie;
};

// [4] type=128 [4] sender [32] random [140] sealed body [16] mac1 [16] mac2
// — 212 bytes; [4] type=129 [4] sender [32] random [105] sealed body [16] mac1
// [16] mac2 — 177 bytes.
// `datagram` is the whole message, for the membership code.
struct MembershipMessage {
  uint32_t sender_idx = 0;
  std::span<const uint8_t, 32> random;
  std::span<const uint8_t> ciphertext;
  std::span<const uint8_t> datagram;
};

// [4] type=4|5 [4] receiver [8] counter [n+16] ciphertext and tag — at least
// 32 bytes.
struct DataPacket {
  uint32_t receiver_idx = 0;
  uint64_t counter = 0;
  std::span<const uint8_t> encrypted_encapsulated_packet;
};

// The spans point into `datagram`. Wrong type or length: InvalidPacket.
[[nodiscard]] common::Result<HandshakeInit, TunnelError> parse_handshake_init(
    std::span<const uint8_t> datagram);
[[nodiscard]] common::Result<HandshakeResponse, TunnelError> parse_handshake_response(
    std::span<const uint8_t> datagram);
// Type 4 or 5, at least 32 bytes.
[[nodiscard]] common::Result<DataPacket, TunnelError> parse_data_packet(
    std::span<const uint8_t> datagram);

}  // namespace glenwick::noise
