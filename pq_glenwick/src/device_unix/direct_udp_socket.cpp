#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "pq_glenwick/src/device_unix/system_address.h"

namespace glenwick::device_unix {

using device::DeviceError;

// Slots for one recvmmsg. Each slot takes the largest datagram; the memory is
// left uninitialised, so only the pages that datagrams reach are used.
struct DirectUdpSocket::ReceiveBatch {
  static constexpr size_t kSlot = 65535;
  std::unique_ptr<uint8_t[]> data{new uint8_t[kReceiveBatch * kSlot]};
  std::array<mmsghdr, kReceiveBatch> messages{};
  std::array<iovec, kReceiveBatch> vectors{};
  std::array<sockaddr_storage, kReceiveBatch> sources{};
  uint32_t count = 0;  // received by the last recvmmsg
  uint32_t next = 0;   // the next one to hand out
};

common::Result<std::shared_ptr<DirectUdpSocket>, DeviceError> DirectUdpSocket::open(
    const common::SocketAddress& bind_address) {
  const int domain = bind_address.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return common::fail(DeviceError::socket(device::errno_string(errno)));
  // Owned from here: every early return below closes it.
  std::shared_ptr<DirectUdpSocket> socket = adopt(fd, bind_address.is_v4() ? 4 : 6);
  if (domain == AF_INET6) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
      return common::fail(DeviceError::set_sock_opt(device::errno_string(errno)));
    }
  }
  if (auto done = socket->set_receive_timeout(); !done) return common::fail(done.error());
  if (auto done = socket->bind(bind_address); !done) return common::fail(done.error());
  return socket;
}

std::shared_ptr<DirectUdpSocket> DirectUdpSocket::adopt(int32_t fd, uint8_t family) {
  return std::shared_ptr<DirectUdpSocket>(new DirectUdpSocket(fd, family));
}

DirectUdpSocket::DirectUdpSocket(int32_t fd, uint8_t family) : fd_(fd), family_(family) {}

DirectUdpSocket::~DirectUdpSocket() { ::close(fd_); }

common::Result<void, DeviceError> DirectUdpSocket::set_receive_timeout() {
  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = kReceiveTimeoutMs * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    return common::fail(DeviceError::set_sock_opt(device::errno_string(errno)));
  }
  return {};
}

common::Result<void, DeviceError> DirectUdpSocket::bind(const common::SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = to_system(address, storage);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return common::fail(DeviceError::bind(device::errno_string(errno)));
  }
  return {};
}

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
  auto guard = receive_batch_.lock();
  if (!*guard) *guard = std::make_unique<ReceiveBatch>();
  ReceiveBatch& batch = **guard;
  if (batch.next >= batch.count) {
    batch.count = batch.next = 0;
    for (uint32_t i = 0; i < kReceiveBatch; ++i) {
      batch.vectors[i] = {batch.data.get() + i * ReceiveBatch::kSlot, ReceiveBatch::kSlot};
      batch.messages[i] = {};
      batch.messages[i].msg_hdr.msg_iov = &batch.vectors[i];
      batch.messages[i].msg_hdr.msg_iovlen = 1;
      batch.messages[i].msg_hdr.msg_name = &batch.sources[i];
      batch.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    // Waits (at most the receive time-out) for the first datagram only.
    const int n = ::recvmmsg(fd_, batch.messages.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) return common::fail(DeviceError::udp_read(errno));
    // A stopped socket reads as empty at once, with no sender.
    if (stopped_.load()) return common::fail(DeviceError::udp_read(ESHUTDOWN));
    if (n == 0) return common::fail(DeviceError::udp_read(EAGAIN));
    batch.count = static_cast<uint32_t>(n);
  }
  const uint32_t i = batch.next++;
  const size_t length = std::min<size_t>(batch.messages[i].msg_len, buffer.size());
  std::memcpy(buffer.data(), batch.data.get() + i * ReceiveBatch::kSlot, length);
  return Received{static_cast<uint32_t>(length), from_system(batch.sources[i])};
}

void DirectUdpSocket::stop() {
  stopped_.store(true);
  (void)::shutdown(fd_, SHUT_RDWR);
}

}  // namespace glenwick::device_unix
