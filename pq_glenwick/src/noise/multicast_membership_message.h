#pragma once
// The frame shared by the two membership messages, as a view into a received
// datagram. Both travel outside any session; their mac1/mac2 trailer is not
// checked by the receiver (the signature inside the sealed body is), so the
// decoder only checks type and exact length and splits the fields.
//
// [4] type=128 [4] sender_idx [32] randomstring [140] sealed body (124 + tag)
//     [16] mac1 [16] mac2 — 212 bytes (anonymous, carries a key rotation)
// [4] type=129 [4] sender_idx [32] randomstring [105] sealed body (89 + tag)
//     [16] mac1 [16] mac2 — 177 bytes (signed, carries an IGMP join or leave)
// Integers little-endian.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

inline constexpr uint32_t kMembershipAnonType = 128;
inline constexpr uint32_t kMembershipSignedType = 129;
inline constexpr size_t kMembershipAnonSize = 212;
inline constexpr size_t kMembershipSignedSize = 177;
inline constexpr size_t kMembershipAnonPlaintextSize = 124;
inline constexpr size_t kMembershipSignedPlaintextSize = 89;
// Offset of the sealed body in both frames.
inline constexpr size_t kMembershipBodyOffset = 40;

struct MulticastMembershipMessage {
  uint32_t sender_idx = 0;
  std::span<const uint8_t, 32> randomstring;
  // 140 bytes (type 128) or 105 bytes (type 129).
  std::span<const uint8_t> encrypted_multicast_membership_message;

  // "MulticastMembershipMessage { sender_idx: 7, randomstring: [..],
  // encrypted_multicast_membership_message: [..] }", bytes in decimal.
  [[nodiscard]] std::string fmt() const;
};

// Type 128 of exactly 212 bytes or type 129 of exactly 177 bytes; anything
// else is InvalidPacket. The spans point into `datagram`.
[[nodiscard]] common::Result<MulticastMembershipMessage, TunnelError>
parse_multicast_membership_message(std::span<const uint8_t> datagram);

}  // namespace glenwick::noise

template <>
struct fmt::formatter<glenwick::noise::MulticastMembershipMessage>
    : fmt::formatter<std::string_view> {
  auto format(const glenwick::noise::MulticastMembershipMessage& m,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.fmt(), ctx);
  }
};
