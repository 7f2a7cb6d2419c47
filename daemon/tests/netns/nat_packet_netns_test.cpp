// The NAT-opening datagram leaves through a veth pair between two test-made
// namespaces, from the port the tunnel device already listens on.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "daemon/src/vpn/device_operations.h"
#include "pq_glenwick/src/device_unix/system_address.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace wendral::vpn {
namespace {

using glenwick::testing::TestNamespace;

// An IPv4 UDP socket bound to `address`, with address reuse as the device's
// listen sockets have it, and a 3 s receive limit.
common::UniqueFd bound_socket(const common::SocketAddress& address) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  timeval limit{3, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_storage storage{};
  const socklen_t length = glenwick::device_unix::to_system(address, storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return {};
  return fd;
}

TEST(NatPacket, ReachesTheVethPeerFromTheListenPort) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  TestNamespace a("i25-nata");
  TestNamespace b("i25-natb");
  ASSERT_TRUE(a.ip(fmt::format("link add va type veth peer name vb netns {}", b.name())));
  ASSERT_TRUE(a.ip("addr add 10.26.0.1/24 dev va") && b.ip("addr add 10.26.0.2/24 dev vb"));
  ASSERT_TRUE(a.ip("link set va up") && b.ip("link set vb up"));

  const auto peer = *common::SocketAddress::parse("10.26.0.2:40123");
  common::UniqueFd receiver = b.run([&] { return bound_socket(peer); });
  ASSERT_GE(receiver.get(), 0);
  // The device's listen socket holds the port already.
  common::UniqueFd listener =
      a.run([] { return bound_socket(*common::SocketAddress::parse("0.0.0.0:51820")); });
  ASSERT_GE(listener.get(), 0);

  a.run([&] { send_nat_packet(peer, 51820); });
  char byte = 0;
  sockaddr_storage from{};
  socklen_t from_length = sizeof from;
  const ssize_t n = ::recvfrom(receiver.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from),
                               &from_length);
  ASSERT_EQ(n, 0) << "no datagram arrived";
  EXPECT_EQ(glenwick::device_unix::from_system(from).to_string(), "10.26.0.1:51820");
}

}  // namespace
}  // namespace wendral::vpn
