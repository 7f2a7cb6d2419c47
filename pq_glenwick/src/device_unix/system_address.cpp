/*
 * Converts between the program's socket addresses and the system's sockaddr_storage. Ports and the
 * IPv6 flow information change between host and network byte order, while address bytes and the
 * scope id are copied as they are.
 */
#include "pq_glenwick/src/device_unix/system_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace glenwick::device_unix {

socklen_t to_system(const common::SocketAddress& address, sockaddr_storage& storage) {
  // Clearing first leaves no stale bytes behind the shorter sockaddr_in; the returned length tells
  // the system call how much of the storage counts.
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
  // Another family gives a default address, so a caller that must tell it apart checks ss_family
  // first, as get_local_ipv4 does.
  return {};
}

}  // namespace glenwick::device_unix
