#pragma once
// STUN Binding requests of the device, sent from its direct UDP socket: the
// request building, recording and reply check of noise/stunlib.h, wired to a
// UDPSocket. Callers pick the socket with Device::direct_socket_for(server)
// (a direct socket sends only to its own address family) and hold
// Device::stun_request_info() exclusively around the call, the send included.

#include <memory>
#include <span>
#include <string_view>

#include "common/socket_address.h"
#include "pq_glenwick/src/device/udp_socket.h"
#include "pq_glenwick/src/noise/stunlib.h"

namespace glenwick::device {

// Sends through `socket`; without a socket nothing goes out (0 bytes).
[[nodiscard]] noise::StunSendFn stun_send_through(std::shared_ptr<UDPSocket> socket);

// Builds, records and sends one Binding request to `server`; true when it was
// sent (see noise::stunlib::build_and_send_stun_request).
[[nodiscard]] bool build_and_send_stun_request(const common::SocketAddress& server,
                                               const std::shared_ptr<UDPSocket>& socket,
                                               std::span<const uint8_t> nonce,
                                               noise::StunRequestInfo& info,
                                               std::string_view username,
                                               std::string_view password);

// The immediate re-send to `server` with its stored credentials (see
// noise::stunlib::send_stun_request: at most once per request the device
// started).
[[nodiscard]] bool send_stun_request(const common::SocketAddress& server,
                                     const std::shared_ptr<UDPSocket>& socket,
                                     std::span<const uint8_t> nonce, noise::StunRequestInfo& info);

}  // namespace glenwick::device
