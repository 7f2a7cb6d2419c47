// The device handle, its interface and its listen sockets on real TUN devices
// and sockets, each test inside network namespaces it makes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "pq_glenwick/src/device_unix/device_handle.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/src/device_unix/linux_tun_socket.h"
#include "pq_glenwick/src/device_unix/listen_sockets.h"
#include "pq_glenwick/src/device_unix/maintenance_threads.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::device_unix {
namespace {

using common::IpAddress;
using common::SocketAddress;
using device::DeviceError;
using glenwick::testing::TestNamespace;
using Bytes = std::vector<uint8_t>;
using Count = std::pair<uint32_t, uint32_t>;

using test_values::sa;

#define REQUIRE_ROOT() \
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces"

// Builds the scope in the caller's optional, so that capturing lasts as long as that variable and
// not just until this function returns. Where a test calls it decides which log lines are seen.
std::shared_ptr<common::log::CaptureSink> capture(common::log::Level level,
                                                  std::optional<common::log::ScopedSink>& scope) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  scope.emplace(sink, level);
  return sink;
}

// An IPv4 UDP packet with a correct header checksum (UDP checksum 0: none).
Bytes udp_packet(const SocketAddress& from, const SocketAddress& to, const Bytes& payload) {
  // 20 bytes of IPv4 header and 8 of UDP header come before the payload; five bytes of payload
  // give a total of 33.
  const size_t total = 28 + payload.size();
  Bytes p(total, 0);
  // Version 4 and a header of five 32-bit words, so no options. Below, 64 is the time to live and
  // 17 the protocol number of UDP.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  // Takes four address bytes, so both ends have to be IPv4.
  std::copy_n(from.ip().bytes().begin(), 4, p.begin() + 12);
  std::copy_n(to.ip().bytes().begin(), 4, p.begin() + 16);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = static_cast<uint8_t>(from.port() >> 8);
  p[21] = static_cast<uint8_t>(from.port());
  p[22] = static_cast<uint8_t>(to.port() >> 8);
  p[23] = static_cast<uint8_t>(to.port());
  // The UDP length covers its own header and the payload: 33 - 20 = 13 for five bytes.
  p[24] = static_cast<uint8_t>((total - 20) >> 8);
  p[25] = static_cast<uint8_t>(total - 20);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

TEST(TunInterface, AFifteenByteNameOpensAnInterfaceWithoutPacketInformation) {
  REQUIRE_ROOT();
  TestNamespace ns("tun");
  // 15 bytes is the longest name Linux takes, since its 16-byte field includes the terminating
  // zero.
  const std::string name = "w18abcdefghijkl";
  ASSERT_EQ(name.size(), 15u);
  auto opened = ns.run([&] { return LinuxTunSocket::open(name, std::nullopt, 0); });
  ASSERT_TRUE(opened) << opened.error().to_string();
  const std::shared_ptr<LinuxTunSocket> tun = *opened;
  // An idle interface: a read waits for about its bound, then reports nothing.
  Bytes buffer(65535);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tun->read(buffer).error(), DeviceError::iface_read(EAGAIN));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  ASSERT_TRUE(ns.ip("addr add 10.18.5.1/24 dev " + name));
  ASSERT_TRUE(ns.ip("link set " + name + " up"));

  // The address has to be on the interface before this bind can succeed. A socket stays in the
  // namespace it was created in, so the later sends need no ns.run.
  const auto socket = ns.run([] { return *DirectUdpSocket::open(sa("10.18.5.1:0")); });
  const SocketAddress local = *socket->local_address();
  const SocketAddress remote = sa("10.18.5.2:9");

  // Outbound: the interface yields the bare IPv4 packet.
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(socket->send_to(hello, remote), hello.size());
  std::optional<Bytes> packet;
  // The kernel may send packets of its own through a fresh interface, and an idle read ends in an
  // error; both just use up one of the 50 tries.
  for (int i = 0; i < 50 && !packet; ++i) {
    auto n = tun->read(buffer);
    if (!n) continue;
    const Bytes p(buffer.begin(), buffer.begin() + *n);
    if (p.size() >= 28 && p[0] == 0x45 && p[9] == 17) packet = p;  // skip anything else
  }
  ASSERT_TRUE(packet);
  // The header's total length equals the bytes read, so no packet information stands in front of
  // the packet.
  EXPECT_EQ(packet->size(), size_t{(*packet)[2]} << 8 | (*packet)[3]);
  EXPECT_EQ(Bytes(packet->begin() + 16, packet->begin() + 20), (Bytes{10, 18, 5, 2}));
  EXPECT_EQ(Bytes(packet->end() - 5, packet->end()), hello);

  // Inbound: a written packet reaches the socket.
  const Bytes world = {'w', 'o', 'r', 'l', 'd'};
  // The kernel drops a packet whose header checksum is wrong, hence the care in udp_packet; a UDP
  // checksum of zero is allowed over IPv4.
  tun->write(udp_packet(remote, local, world));
  EXPECT_EQ(device::testing::receive_datagram(*socket), world);
}

// Points at a "run" directory below the temporary one. Unless a test makes it first, it does not
// exist yet and opening the device has to create it, so a test can also prepare it with a mode of
// its own.
device::DeviceConfig config_in(const common::testing::TempDir& api) {
  device::DeviceConfig config;
  config.socket_api_path = (api / "run").string();
  return config;
}

TEST(DeviceHandle, AnIdleTunDeviceTearsDownQuietlyAndTakesItsInterface) {
  REQUIRE_ROOT();
  TestNamespace ns("idle");
  common::testing::TempDir api;
  auto registry = std::make_shared<device::DeviceRegistry>();
  std::optional<common::log::ScopedSink> scope;
  // Debug level, and in place before the device opens, because the shutdown lines counted below
  // are checked one by one.
  const auto log = capture(common::log::Level::Debug, scope);

  auto opened = ns.run([&] { return DeviceHandle::open("wg18", config_in(api), registry); });
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::unique_ptr<DeviceHandle> handle = std::move(*opened);
  EXPECT_TRUE(ns.ip("link show wg18"));
  struct stat st {};
  ASSERT_EQ(::lstat((api / "run" / "wg18.sock").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: only the owner may read or write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The API handler, four maintenance threads, two UDP handlers, the
  // handshake worker, the interface handler, IGMP snooping.
  EXPECT_EQ(registry->device_thread_count(0), (Count{0, 10}));
  {
    auto d = handle->device()->read();
    EXPECT_NE(d->listen_port(), 0);
    EXPECT_TRUE(d->udp4() && d->udp6() && d->turn_admin());
  }

  // The teardown runs inside this call, so the log and the interface can be checked straight after
  // it without polling.
  handle.reset();
  EXPECT_FALSE(log->contains("Exiting tunnel"));
  EXPECT_FALSE(ns.ip("link show wg18"));
  for (const char* line :
       {"Shutting down API handler thread", "Shutting down iface handler thread",
        "Shutting down rate_limiter thread",
        "Shutting down ip_detection thread", "Shutting down peer_timers thread",
        "Shutting down global_keepalive thread", "Shutting down IGMP snooping thread"}) {
    EXPECT_EQ(log->count(line), 1u) << line;
  }
  // One line from each UDP handler, IPv4 and IPv6.
  EXPECT_EQ(log->count("Shutting down UDP handler thread - exit flag set true"), 2u);
  // The socket file stays; the next device replaces it.
  EXPECT_EQ(::lstat((api / "run" / "wg18.sock").c_str(), &st), 0);
  opened = ns.run([&] { return DeviceHandle::open("wg18", config_in(api), registry); });
  EXPECT_TRUE(opened) << opened.error().to_string();
}

TEST(DeviceHandle, TeardownGivesUpOnAWorkerThatNeverEnds) {
  REQUIRE_ROOT();
  TestNamespace ns("stuck");
  common::testing::TempDir api;
  auto registry = std::make_shared<device::DeviceRegistry>();
  device::DeviceConfig config = config_in(api);
  config.tunnel_interface_path_external = "127.0.0.1:9";
  // Returns null when opening fails, so callers assert on the result. The error() in the message
  // is evaluated only if the expectation fails.
  const auto open = [&] {
    auto h = ns.run([&] { return DeviceHandle::open("inj18", config, registry); });
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? std::move(*h) : nullptr;
  };

  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->device()->read()->device_index(), 0u);
  first.reset();
  auto second = open();
  ASSERT_TRUE(second);
  // The number matters below: device_thread_started(1) has to name this very device.
  ASSERT_EQ(second->device()->read()->device_index(), 1u);

  std::optional<common::log::ScopedSink> scope;
  // Starts after both openings and the first teardown, so it holds errors from the second teardown
  // alone.
  const auto log = capture(common::log::Level::Error, scope);
  // Raises the count with no thread behind it, so the count cannot fall to zero and the teardown
  // has to run into its limit.
  registry->device_thread_started(1);  // a worker of device 1 that never ends
  const auto start = std::chrono::steady_clock::now();
  second.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the teardown did wait for the worker, the upper one that it does
  // not wait for ever.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
  // A remaining count of one means that the real workers had all ended and just the invented one
  // was left.
  EXPECT_EQ(log->count("Exiting tunnel inj18 with remaining thread count of (1, 1)"), 1u);

  auto third = open();
  ASSERT_TRUE(third);
  // The new device gets index 1 again, even though the one before it was given up with a worker
  // still counted.
  EXPECT_EQ(third->device()->read()->device_index(), 1u);
}

TEST(DeviceHandle, AFailedConstructionLeavesNothingBehind) {
  REQUIRE_ROOT();
  TestNamespace ns("fail");
  common::testing::TempDir api;
  auto registry = std::make_shared<device::DeviceRegistry>();
  ASSERT_EQ(::mkdir((api / "run").c_str(), 0700), 0);
  // A separate chmod because the umask cuts the mode given to mkdir: with 022, 0770 would become
  // 0750.
  ASSERT_EQ(::chmod((api / "run").c_str(), 0770), 0);  // others could swap the socket

  auto refused = ns.run([&] { return DeviceHandle::open("wg18", config_in(api), registry); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DeviceError::Kind::ApiSocket);
  // Workers started before the failure have ended again by the time open returns.
  EXPECT_EQ(registry->device_thread_count(0), (Count{0, 0}));
  EXPECT_FALSE(ns.ip("link show wg18"));  // the interface went with the device

  // A name the device refuses never reaches the registry.
  for (const char* name : {"", ".", "..", "a/b", "w18abcdefghijklm"}) {
    auto bad = ns.run([&] { return DeviceHandle::open(name, config_in(api), registry); });
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error(), DeviceError::invalid_tunnel_name()) << name;
  }
  // With the mode put right the same call succeeds, so the directory's permissions were what made
  // the first one fail.
  ASSERT_EQ(::chmod((api / "run").c_str(), 0700), 0);
  auto opened = ns.run([&] { return DeviceHandle::open("wg18", config_in(api), registry); });
  ASSERT_TRUE(opened);
  // The failed device's entry at 0 stays absent; nothing else was added.
  EXPECT_EQ((*opened)->device()->read()->device_index(), 1u);
}

// A device with keys (its UDP handlers serve) on a fake interface, with its
// own registry entry, for open_listen_socket.
struct ListenHost {
  // Registers the host under its own index, so that workers() counts just the handlers that open()
  // starts.
  ListenHost() {
    context.device = node.device;
    context.iface = std::make_shared<device::InterfaceHolder>(std::make_shared<device::testing::FakeTun>());
    context.registry = std::make_shared<device::DeviceRegistry>();
    context.device_index = context.registry->register_device();
  }
  // Stops the handlers while the device, the registry and the namespace they use still exist.
  ~ListenHost() { stop_device(context); }

  common::Result<void, DeviceError> open(uint16_t port) {
    // The write guard is a temporary that lasts for the whole call, so a test must not hold a read
    // guard of the same device when it calls open().
    return ns.run([&] { return open_listen_socket(*node.device->write(), port, context); });
  }
  [[nodiscard]] uint32_t workers() const {
    return context.registry->device_thread_count(context.device_index).second;
  }

  TestNamespace ns{"listen"};
  common::SystemRandom random;
  // make_node uses random, so random has to stay declared before node.
  device::testing::Node node =
      device::testing::make_node("wg18", common::SystemClock::instance(), random);
  DeviceContext context;
};

uint16_t port_of(const std::shared_ptr<device::UDPSocket>& socket) {
  // The cast is unchecked: it holds for the sockets that open_listen_socket makes, not for a fake
  // one.
  return std::static_pointer_cast<DirectUdpSocket>(socket)->local_address()->port();
}

int mark_of(const std::shared_ptr<device::UDPSocket>& socket) {
  // Failure gives -1, which stays distinct from 0, the value of a socket without a mark.
  int mark = -1;
  socklen_t length = sizeof(mark);
  if (::getsockopt(socket->fd(), SOL_SOCKET, SO_MARK, &mark, &length) != 0) return -1;
  return mark;
}

TEST(ListenSockets, PortZeroGivesOnePortForBothFamilies) {
  REQUIRE_ROOT();
  ListenHost h;
  ASSERT_TRUE(h.open(0));
  auto d = h.node.device->read();
  ASSERT_TRUE(d->udp4() && d->udp6());
  EXPECT_EQ(d->udp4()->family(), 4);
  EXPECT_EQ(d->udp6()->family(), 6);
  EXPECT_NE(d->listen_port(), 0);
  EXPECT_EQ(port_of(d->udp4()), d->listen_port());
  EXPECT_EQ(port_of(d->udp6()), d->listen_port());
  // One handler for each address family.
  EXPECT_EQ(h.workers(), 2u);
  EXPECT_FALSE(d->udp4_exit()->load());
  EXPECT_EQ(mark_of(d->udp4()), 0);
}

TEST(ListenSockets, ASecondOpeningStopsTheOldHandlersAndKeepsTheMark) {
  REQUIRE_ROOT();
  ListenHost h;
  // Set before the first opening, so that the sockets have to pick up the stored mark when they
  // are made.
  h.node.device->write()->set_fwmark(0x1812);
  ASSERT_TRUE(h.open(0));
  // These copies keep the first socket, its flags and its TurnAdmin alive after the device has
  // replaced them. They are taken in a block of their own, because the second open() needs the
  // write lock.
  std::shared_ptr<device::UDPSocket> old_socket;
  device::Device::ExitFlag old_exit4, old_exit6;
  std::shared_ptr<device::TurnAdmin> old_admin;
  {
    auto d = h.node.device->read();
    old_socket = d->udp4();
    old_exit4 = d->udp4_exit();
    old_exit6 = d->udp6_exit();
    old_admin = d->turn_admin();
    EXPECT_EQ(mark_of(d->udp4()), 0x1812);
  }
  ASSERT_TRUE(h.open(0));
  EXPECT_TRUE(old_exit4->load() && old_exit6->load());
  Bytes buffer(65535);
  // ESHUTDOWN shows that the socket itself was shut down, rather than merely having no datagram to
  // deliver.
  EXPECT_EQ(old_socket->recv_from(buffer).error(), DeviceError::udp_read(ESHUTDOWN));
  // The old handlers end; the new ones serve.
  EXPECT_TRUE(device::testing::wait_until([&] { return h.workers() == 2; }));
  auto d = h.node.device->read();
  EXPECT_EQ(mark_of(d->udp4()), 0x1812);
  EXPECT_EQ(mark_of(d->udp6()), 0x1812);
  ASSERT_TRUE(d->turn_admin());
  EXPECT_NE(d->turn_admin(), old_admin);
  EXPECT_TRUE(*d->turn_admin()->read());
}

TEST(ListenSockets, AnIpv6PortTakenFailsWithBindAndLeavesTheOldSocketsStopped) {
  REQUIRE_ROOT();
  ListenHost h;
  ASSERT_TRUE(h.open(0));
  // A port free for IPv4 but taken for IPv6.
  const auto v6 = h.ns.run([] { return *DirectUdpSocket::open(sa("[::]:0")); });
  // v6 has to stay open until open() has failed, as it is what holds the port.
  const uint16_t port = v6->local_address()->port();
  std::shared_ptr<device::UDPSocket> old_socket;
  std::shared_ptr<device::TurnAdmin> old_admin;
  uint16_t old_port = 0;
  {
    auto d = h.node.device->read();
    old_socket = d->udp4();
    old_admin = d->turn_admin();
    old_port = d->listen_port();
  }
  auto failed = h.open(port);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DeviceError::Kind::Bind);
  {
    auto d = h.node.device->read();
    // The old handlers are stopped before the new ports are bound. After a failed bind the device
    // thus keeps its old socket, port and TurnAdmin, but with the exit flag set and nobody
    // serving.
    EXPECT_EQ(d->udp4(), old_socket);
    EXPECT_TRUE(d->udp4_exit()->load());
    EXPECT_EQ(d->listen_port(), old_port);
    EXPECT_EQ(d->turn_admin(), old_admin);
  }
  Bytes buffer(65535);
  EXPECT_EQ(old_socket->recv_from(buffer).error(), DeviceError::udp_read(ESHUTDOWN));
  // The new IPv4 socket is closed: its port is free again.
  auto probe = h.ns.run([&] { return DirectUdpSocket::open({IpAddress::v4({0, 0, 0, 0}), port}); });
  EXPECT_TRUE(probe) << probe.error().to_string();
}

TEST(LocalIpv4, IsTheSourceOfTheDefaultRouteOrNone) {
  REQUIRE_ROOT();
  TestNamespace ns("route");
  // A new namespace has no default route, so there is no source address to find.
  EXPECT_EQ(ns.run(get_local_ipv4), std::nullopt);
  ASSERT_TRUE(ns.ip("link add d0 type veth peer name d1"));
  ASSERT_TRUE(ns.ip("addr add 10.18.9.1/24 dev d0"));
  ASSERT_TRUE(ns.ip("link set d0 up"));
  // A veth end has a carrier only while its peer is up too, so both are raised.
  ASSERT_TRUE(ns.ip("link set d1 up"));
  // The gateway only has to lie within d0's /24; no host answers there, and the lookup succeeds
  // all the same.
  ASSERT_TRUE(ns.ip("route add default via 10.18.9.254"));
  EXPECT_EQ(ns.run(get_local_ipv4), IpAddress::v4({10, 18, 9, 1}));
  ASSERT_TRUE(ns.ip("route del default"));
  // d0 still has its address, so the result follows the default route and not the mere presence of
  // an address.
  EXPECT_EQ(ns.run(get_local_ipv4), std::nullopt);
}

}  // namespace
}  // namespace glenwick::device_unix
