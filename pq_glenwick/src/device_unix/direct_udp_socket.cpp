#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>

namespace glenwick::device_unix {
namespace {

using device::DeviceError;

// The system form of `address` in `storage`; returns its length (16 for IPv4,
// 28 for IPv6).
socklen_t to_system(const common::SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof(storage));
  if (address.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port());
    std::memcpy(&in.sin_addr, address.ip().bytes().data(), 4);
    std::memcpy(&storage, &in, sizeof(in));
    return sizeof(in);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port());
  in6.sin6_flowinfo = htonl(address.flowinfo());
  in6.sin6_scope_id = address.scope_id();
  std::memcpy(&in6.sin6_addr, address.ip().bytes().data(), 16);
  std::memcpy(&storage, &in6, sizeof(in6));
  return sizeof(in6);
}

// The address in `storage`; 0.0.0.0:0 for a family other than IPv4 and IPv6.
common::SocketAddress from_system(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof(in));
    std::array<uint8_t, 4> octets{};
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return {common::IpAddress::v4(octets), ntohs(in.sin_port)};
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof(in6));
    std::array<uint8_t, 16> octets{};
    std::memcpy(octets.data(), &in6.sin6_addr, 16);
    return {common::IpAddress::v6(octets), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo),
            in6.sin6_scope_id};
  }
  return {};
}

}  // namespace

common::Result<std::shared_ptr<DirectUdpSocket>, DeviceError> DirectUdpSocket::open(
    const common::SocketAddress& bind_address) {
  const int domain = bind_address.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return common::fail(DeviceError::socket(device::errno_string(errno)));
  // Owned from here: every early return below closes it.
  std::shared_ptr<DirectUdpSocket> socket(
      new DirectUdpSocket(fd, bind_address.is_v4() ? uint8_t{4} : uint8_t{6}));

  if (domain == AF_INET6) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
      return common::fail(DeviceError::set_sock_opt(device::errno_string(errno)));
    }
  }
  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = kReceiveTimeoutMs * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    return common::fail(DeviceError::set_sock_opt(device::errno_string(errno)));
  }
  sockaddr_storage storage{};
  const socklen_t length = to_system(bind_address, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return common::fail(DeviceError::bind(device::errno_string(errno)));
  }
  return socket;
}

DirectUdpSocket::~DirectUdpSocket() { ::close(fd_); }

common::Result<common::SocketAddress, DeviceError> DirectUdpSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return common::fail(DeviceError::get_sock_name(device::errno_string(errno)));
  }
  return from_system(storage);
}

uint32_t DirectUdpSocket::send_to(std::span<const uint8_t> datagram,
                                  const common::SocketAddress& destination) {
  if (datagram.empty() || destination.is_v4() != (family_ == 4)) return 0;
  sockaddr_storage storage{};
  const socklen_t length = to_system(destination, storage);
  const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&storage), length);
  return sent < 0 ? 0 : static_cast<uint32_t>(sent);
}

common::Result<device::UDPSocket::Received, DeviceError> DirectUdpSocket::recv_from(
    std::span<uint8_t> buffer) {
  sockaddr_storage storage{};
  socklen_t length = family_ == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&storage), &length);
  if (n < 0) return common::fail(DeviceError::udp_read(errno));
  return Received{static_cast<uint32_t>(n), from_system(storage)};
}

}  // namespace glenwick::device_unix
