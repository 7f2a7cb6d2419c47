#pragma once
// The error kinds of every tunnel operation. The numbering is part of the
// engine's contract (callers compare and log these), so new kinds go at the end.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace glenwick::noise {

enum class TunnelError : uint8_t {
  DestinationBufferTooSmall = 0,
  DroppedFragment = 1,
  IncorrectPacketLength = 2,
  UnexpectedPacket = 3,
  WrongPacketType = 4,
  WrongIndex = 5,
  WrongKey = 6,
  InvalidTai64nTimestamp = 7,
  WrongTai64nTimestamp = 8,
  InvalidMac = 9,
  InvalidAeadTag = 10,
  InvalidCounter = 11,
  InvalidPacket = 12,
  NoCurrentSession = 13,
  LockFailed = 14,
  ConnectionExpired = 15,
  UnderLoad = 16,
  PQImplementationIncomplete = 17,
  CertNotSet = 18,
  StaleNonce = 19,
  Other = 20,
  IncorrectValue = 21,
};

// The variant name, e.g. "InvalidAeadTag" (also the debug text).
std::string_view to_string(TunnelError e);

}  // namespace glenwick::noise

template <>
struct fmt::formatter<glenwick::noise::TunnelError> : fmt::formatter<std::string_view> {
  auto format(glenwick::noise::TunnelError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(glenwick::noise::to_string(e), ctx);
  }
};
