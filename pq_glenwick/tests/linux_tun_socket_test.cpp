// The tunnel interface without root: the name rule (checked before anything
// is opened, in both modes) and injection mode on 127.0.0.1. TUN mode is
// tested in a network namespace (tests/netns).

#include "pq_glenwick/src/device_unix/linux_tun_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::device_unix {
namespace {

using common::SocketAddress;
using device::DeviceError;
using Bytes = std::vector<uint8_t>;

using test_values::sa;

TEST(InterfaceName, LettersDigitsAndThreeMarksUpToFifteenBytes) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limits sit side by side: fifteen bytes pass and sixteen do not, and "..." passes although
  // "." and ".." are refused, so dots are judged by the whole name and not by position. The last
  // name is only three bytes long, a letter and a two-byte UTF-8 character, so it fails for its
  // bytes and not its length.
  const Case cases[] = {
      {"wg0", true},
      {"a", true},
      {std::string(15, 'w'), true},
      {"wg_0-a.b", true},
      {"...", true},
      {std::string(16, 'w'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"wg 0", false},
      {"wg0\n", false},
      {"w\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device::is_valid_interface_name(c.name), c.valid) << c.name;
    // A valid name stops here, since opening it without an external address would go on to a real
    // interface, which needs root.
    if (c.valid) continue;
    // Refused in both modes before anything is opened (no root needed).
    for (const std::optional<std::string>& external :
         {std::optional<std::string>(), std::optional<std::string>("127.0.0.1:9")}) {
      auto tun = LinuxTunSocket::open(c.name, external, 0);
      ASSERT_FALSE(tun) << c.name;
      // Comparing the exact error tells a refused name from an open that got further and failed
      // for want of privileges.
      EXPECT_EQ(tun.error(), DeviceError::invalid_tunnel_name()) << c.name;
    }
  }
}

TEST(InjectionMode, CarriesBarePacketsToAndFromTheExternalProcessOnly) {
  // Port 0 lets the kernel choose, so the address has to be read back before it can be handed to
  // open() as text.
  const auto external = device::testing::open_udp(sa("127.0.0.1:0"));
  const SocketAddress external_at = *external->local_address();
  auto opened = LinuxTunSocket::open("inj0", external_at.to_string(), 0);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const std::shared_ptr<LinuxTunSocket> tun = *opened;
  const SocketAddress tun_at = *tun->local_address();
  EXPECT_EQ(tun_at.ip(), common::IpAddress::v4({127, 0, 0, 1}));
  EXPECT_NE(tun_at.port(), 0);

  // A decrypted packet arrives as one datagram from the interface's socket.
  const Bytes decrypted = {0x45, 1, 2, 3, 4};
  tun->write(decrypted);
  SocketAddress from;
  EXPECT_EQ(device::testing::receive_datagram(*external, &from), decrypted);
  EXPECT_EQ(from, tun_at);

  // A datagram from the external process is one outbound packet ...
  const Bytes outbound = {0x45, 9, 8, 7};
  ASSERT_EQ(external->send_to(outbound, tun_at), outbound.size());
  Bytes buffer(65535);
  auto n = tun->read(buffer);
  ASSERT_TRUE(n);
  // Only the first *n bytes belong to the packet, so the buffer is cut to that length before
  // comparing.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *n), outbound);

  // ... and one from any other local sender is never read.
  const auto stranger = device::testing::open_udp(sa("127.0.0.1:0"));
  // The same bytes go out as before, so the sender's address is what makes this read fail. EAGAIN
  // reports it as if no datagram had come.
  ASSERT_EQ(stranger->send_to(outbound, tun_at), outbound.size());
  auto nothing = tun->read(buffer);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), DeviceError::iface_read(EAGAIN));
}

TEST(InjectionMode, WithoutAnAddressToTalkToItReadsNothingAndWritesFail) {
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(log);
  auto opened = LinuxTunSocket::open("inj0", "not-an-address", 0);
  // An address that does not parse is no reason for open() to fail; the socket comes up without a
  // peer.
  ASSERT_TRUE(opened);
  const std::shared_ptr<LinuxTunSocket> tun = *opened;
  EXPECT_FALSE(tun->peer());

  const auto sender = device::testing::open_udp(sa("127.0.0.1:0"));
  ASSERT_EQ(sender->send_to(Bytes{0x45}, *tun->local_address()), 1u);
  Bytes buffer(65535);
  // The datagram above has already been sent, yet read() must take at least 90 ms to come back
  // empty-handed; failing at once would make a loop around it spin.
  const auto start = std::chrono::steady_clock::now();
  auto nothing = tun->read(buffer);
  EXPECT_FALSE(nothing);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  tun->write(Bytes{0x45, 0});
  // write() hands back no error here, so the captured log is where the failure shows, with one
  // line for one packet.
  EXPECT_EQ(log->count("Write fail: "), 1u);
}

TEST(InjectionMode, ATakenPortIsRefusedWithItsNumber) {
  // This socket has to stay open through the open() below, as it is what keeps the port busy.
  const auto taken = device::testing::open_udp(sa("127.0.0.1:0"));
  const uint16_t port = taken->local_address()->port();
  auto tun = LinuxTunSocket::open("inj0", "127.0.0.1:9000", port);
  ASSERT_FALSE(tun);
  ASSERT_NE(tun.error().text(), nullptr);
  EXPECT_EQ(*tun.error().text(), "Could not create sending socket, configured port " +
                                     std::to_string(port) + " unavailable or none free.");
}

TEST(InterfaceMtu, OfAnExistingInterfaceElse1500) {
  const std::string lo_mtu = common::testing::read_text("/sys/class/net/lo/mtu");
  // The expected value is read from the running system because lo's MTU can differ between
  // machines. stoul stops at the newline that ends the sysfs text.
  EXPECT_EQ(LinuxTunSocket::mtu("lo"), std::stoul(lo_mtu));
  EXPECT_EQ(LinuxTunSocket::mtu("no-such-if0"), 1500u);
}

}  // namespace
}  // namespace glenwick::device_unix
