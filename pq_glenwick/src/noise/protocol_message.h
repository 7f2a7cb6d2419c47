#pragma once
// The in-tunnel probe records that tunnel results carry: a request (echo,
// latency poll, failover check) to answer and a reply to account for. They
// travel as protocol-data payloads; their codecs live with the probe handling.

#include <cstdint>
#include <optional>

#include "pq_glenwick/src/noise/net_address.h"

namespace glenwick::noise {

struct ProtocolMessageEchoRequest {
  uint32_t message_type = 0;
  uint32_t packet_id = 0;
  uint32_t sequence_id = 0;
  uint64_t initiator_timestamp_on_sending_micros = 0;  // since the Unix epoch, UTC
  uint16_t validity_msec = 0;
  std::optional<SocketAddr> initiator_lan_addr_v4;
  std::optional<SocketAddr> initiator_public_addr_v4;
  std::optional<SocketAddr> initiator_relay_addr_v4;
  std::optional<SocketAddr> initiator_lan_addr_v6;
  std::optional<SocketAddr> initiator_public_addr_v6;
  std::optional<SocketAddr> initiator_relay_addr_v6;

  bool operator==(const ProtocolMessageEchoRequest&) const = default;
};

struct ProtocolMessageEchoReply {
  uint32_t message_type = 0;
  uint32_t packet_id = 0;
  uint32_t sequence_id = 0;
  uint64_t responder_timestamp_on_sending = 0;  // microseconds since the Unix epoch

  bool operator==(const ProtocolMessageEchoReply&) const = default;
};

}  // namespace glenwick::noise
