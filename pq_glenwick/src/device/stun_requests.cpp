/*
 * Adapts a shared UDP socket to the send callback that noise::stunlib takes. Both request
 * functions wrap their socket this way and pass everything else through unchanged.
 */
#include "pq_glenwick/src/device/stun_requests.h"

namespace glenwick::device {

noise::StunSendFn stun_send_through(std::shared_ptr<UDPSocket> socket) {
  // The callback holds its own reference, so the socket outlives the caller's pointer for as long
  // as the callback exists.
  return [socket = std::move(socket)](std::span<const uint8_t> datagram,
                                      const common::SocketAddress& to) -> size_t {
    // Stops a null socket from being dereferenced; an empty datagram also returns 0 and never
    // reaches send_to.
    if (!socket || datagram.empty()) return 0;
    return socket->send_to(datagram, to);
  };
}

bool build_and_send_stun_request(const common::SocketAddress& server,
                                 const std::shared_ptr<UDPSocket>& socket,
                                 std::span<const uint8_t> nonce, noise::StunRequestInfo& info,
                                 std::string_view username, std::string_view password) {
  return noise::stunlib::build_and_send_stun_request(server, stun_send_through(socket), nonce,
                                                     info, username, password);
}

bool send_stun_request(const common::SocketAddress& server,
                       const std::shared_ptr<UDPSocket>& socket, std::span<const uint8_t> nonce,
                       noise::StunRequestInfo& info) {
  return noise::stunlib::send_stun_request(server, stun_send_through(socket), nonce, info);
}

}  // namespace glenwick::device
