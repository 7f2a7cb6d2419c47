#pragma once
// The classic handshake messages and the data packet, as views into a received
// datagram. Every integer is little-endian. Decoders check type and exact
// length; the MAC trailer of a handshake message is checked before these run
// (by the datagram verification), so they only split fields.

#include <cstdint>
#include <span>

#include "common/result.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

inline constexpr uint32_t kHandshakeInitType = 1;
inline constexpr uint32_t kHandshakeResponseType = 2;
inline constexpr uint32_t kCookieReplyType = 3;
inline constexpr uint32_t kDataType = 4;
inline constexpr uint32_t kProtocolDataType = 5;

inline constexpr size_t kHandshakeInitSize = 148;
inline constexpr size_t kHandshakeResponseSize = 92;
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
