/*
 * Splits a received membership datagram into a view and renders such a view as text for logs. The
 * view owns nothing, so the datagram must outlive it, also while it is being formatted.
 */
#include "pq_glenwick/src/noise/multicast_membership_message.h"

#include <fmt/ranges.h>

#include "common/bytes.h"

namespace glenwick::noise {

// Doubled braces print as single ones, and fmt writes uint8_t elements as numbers.
std::string MulticastMembershipMessage::fmt() const {
  return ::fmt::format(
      "MulticastMembershipMessage {{ sender_idx: {}, randomstring: [{}], "
      "encrypted_multicast_membership_message: [{}] }}",
      sender_idx, ::fmt::join(randomstring, ", "),
      ::fmt::join(encrypted_multicast_membership_message, ", "));
}

common::Result<MulticastMembershipMessage, TunnelError> parse_multicast_membership_message(
    std::span<const uint8_t> datagram) {
  common::ByteReader r(datagram);
  const uint32_t type = r.u32_le();
  // Zero marks an unknown type. Otherwise the type fixes one exact size, so the reads after the
  // check stay in bounds.
  const size_t expected = type == kMembershipAnonType     ? kMembershipAnonSize
                          : type == kMembershipSignedType ? kMembershipSignedSize
                                                          : 0;
  if (!r.ok() || expected == 0 || datagram.size() != expected) {
    return common::fail(TunnelError::InvalidPacket);
  }
  const uint32_t sender_idx = r.u32_le();
  const auto randomstring = datagram.subspan<8, 32>();
  // Everything between the random string and the 32-byte MAC trailer.
  const auto body = datagram.subspan(kMembershipBodyOffset, expected - kMembershipBodyOffset - 32);
  return MulticastMembershipMessage{sender_idx, randomstring, body};
}

}  // namespace glenwick::noise
