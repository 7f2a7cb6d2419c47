/*
 * Turns a raw datagram into one typed alternative of ParsedPacket. The first four bytes give the
 * type, and type and length together pick the alternative, so a type with two layouts is told
 * apart by size. Nothing is copied for the byte fields: they are views into the input, which must
 * outlive the result.
 */
#include "pq_glenwick/src/noise/parsed_packet.h"

#include "common/bytes.h"

namespace glenwick::noise {

namespace {

// Does no bounds check: the caller must already know that offset + 4 bytes exist.
uint32_t u32_at(std::span<const uint8_t> d, size_t offset) {
  return common::load_u32_le(d.data() + offset);
}

}  // namespace

std::optional<ParsedPacket> ParsedPacket::parse(std::span<const uint8_t> d) {
  // Must precede the type load, which reads bytes 0 to 3.
  if (d.size() < 4) return std::nullopt;
  const uint32_t type = u32_at(d, 0);
  const size_t n = d.size();
  switch (type) {
    case kHandshakeInitType:
      if (n == kHandshakeInitSize) return HandshakeInit{*parse_handshake_init(d)};
      if (n == kHandshakeInitPq35Size) {
        // The exact size test comes first because a fixed-extent subspan past the end is
        // undefined. The views end at 1380 + 44 = 1424; the last 32 of the 1456 bytes get none.
        return HandshakeInitPq35{u32_at(d, 4), d.subspan<8, 1184>(), d.subspan<1192, 188>(),
                                 d.subspan<1380, 44>()};
      }
      return std::nullopt;
    case kHandshakeInitPost35Type:
      if (n != kHandshakeInitPost35Size) return std::nullopt;
      return HandshakeInitPost35{u32_at(d, 4), d.subspan<8, 1184>(), d.subspan<1192, 188>(),
                                 d.subspan<1380, 32>(), d.subspan<1412, 28>()};
    case kHandshakeResponseType:
      if (n == kHandshakeResponseSize) return HandshakeResponse{*parse_handshake_response(d)};
      if (n == kHandshakeResponsePq35Size) {
        return HandshakeResponsePq35{u32_at(d, 4), u32_at(d, 8), d.subspan<12, 960>(),
                                     d.subspan<972, 188>(), d.subspan<1160, 16>()};
      }
      return std::nullopt;
    case kHandshakeResponsePost35Type:
      if (n != kHandshakeResponsePost35Size) return std::nullopt;
      return HandshakeResponsePost35{u32_at(d, 4), u32_at(d, 8), d.subspan<12, 1088>(),
                                     d.subspan<1100, 188>(), d.subspan<1288, 16>()};
    case kCookieReplyType:
      if (n != kCookieReplySize) return std::nullopt;
      return CookieReply{u32_at(d, 4), d.subspan<8, 24>(), d.subspan<32, 32>()};
    case kDataType:
    // Both types share one variable-length layout, so parse_data_packet judges the length here.
    case kProtocolDataType: {
      auto packet = parse_data_packet(d);
      if (!packet) return std::nullopt;
      if (type == kDataType) return Data{*packet};
      return ProtocolData{*packet};
    }
    case kMembershipAnonymousType:
      if (n != kMembershipAnonymousSize) return std::nullopt;
      // The third view ends at 40 + 140 = 180 of 212 bytes; the rest is reachable through the
      // whole-datagram view d.
      return MembershipAnonymous{{u32_at(d, 4), d.subspan<8, 32>(), d.subspan(40, 140), d}};
    case kMembershipSignedType:
      if (n != kMembershipSignedSize) return std::nullopt;
      return MembershipSigned{{u32_at(d, 4), d.subspan<8, 32>(), d.subspan(40, 105), d}};
    default: return std::nullopt;
  }
}

}  // namespace glenwick::noise
