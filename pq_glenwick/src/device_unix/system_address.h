#pragma once
// Socket addresses in the system's form (sockaddr_in, sockaddr_in6) and back.

#include <sys/socket.h>

#include "common/socket_address.h"

namespace glenwick::device_unix {

// The system form of `address` in `storage`; returns its length (16 for IPv4,
// 28 for IPv6). An IPv6 address keeps its flow information and scope.
socklen_t to_system(const common::SocketAddress& address, sockaddr_storage& storage);

// The address in `storage`; 0.0.0.0:0 for a family other than IPv4 and IPv6.
[[nodiscard]] common::SocketAddress from_system(const sockaddr_storage& storage);

}  // namespace glenwick::device_unix
