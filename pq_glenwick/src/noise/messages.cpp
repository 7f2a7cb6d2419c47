/*
 * Splits an initiation, a handshake response or a data packet into a struct whose spans alias the
 * caller's datagram, so that buffer must outlive the result. Size is tested before anything is
 * read, which keeps the fixed-offset views in bounds.
 */
#include "pq_glenwick/src/noise/messages.h"

#include "common/bytes.h"

namespace glenwick::noise {

common::Result<HandshakeInit, TunnelError> parse_handshake_init(std::span<const uint8_t> datagram) {
  if (datagram.size() != kHandshakeInitSize) return common::fail(TunnelError::InvalidPacket);
  common::ByteReader r(datagram);
  if (r.u32_le() != kHandshakeInitType) return common::fail(TunnelError::InvalidPacket);
  // The type is already consumed, so this read yields the sender index. The views run 8+32=40,
  // 40+48=88 and 88+28=116, leaving the 32 MAC bytes of 148.
  HandshakeInit m{r.u32_le(), datagram.subspan<8, 32>(), datagram.subspan<40, 48>(),
                  datagram.subspan<88, 28>()};
  return m;
}

common::Result<HandshakeResponse, TunnelError> parse_handshake_response(
    std::span<const uint8_t> datagram) {
  if (datagram.size() != kHandshakeResponseSize) return common::fail(TunnelError::InvalidPacket);
  common::ByteReader r(datagram);
  if (r.u32_le() != kHandshakeResponseType) return common::fail(TunnelError::InvalidPacket);
  const uint32_t sender = r.u32_le();
  const uint32_t receiver = r.u32_le();
  HandshakeResponse m{sender, receiver, datagram.subspan<12, 32>(), datagram.subspan<44, 16>()};
  return m;
}

common::Result<DataPacket, TunnelError> parse_data_packet(std::span<const uint8_t> datagram) {
  // Only a minimum, since the payload length varies. At exactly 32 bytes, rest() after the 16-byte
  // header is a bare tag.
  if (datagram.size() < kDataOverhead) return common::fail(TunnelError::InvalidPacket);
  common::ByteReader r(datagram);
  const uint32_t type = r.u32_le();
  if (type != kDataType && type != kProtocolDataType)
    return common::fail(TunnelError::InvalidPacket);
  DataPacket p;
  p.receiver_idx = r.u32_le();
  p.counter = r.u64_le();
  p.encrypted_encapsulated_packet = r.rest();
  return p;
}

}  // namespace glenwick::noise
