// The device's text API on its real Unix socket: who is served, time-outs,
// shutdown, the socket keys, and two devices configured only through their
// API sockets carrying a ping.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/device_unix/device_handle.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/netns/api_client.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::testing {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// ahead of the first namespace or device.
#define REQUIRE_ROOT() \
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces"

// One device "wg19" in a namespace of its own. A constructor cannot use the ASSERT macros, so a
// failed opening is recorded with ADD_FAILURE and leaves handle null; each test therefore checks
// handle before using it.
struct OneDevice {
  explicit OneDevice(common::Millis timeout = common::Millis(5000)) : ns("19api") {
    device::DeviceConfig config;
    config.socket_api_path = api_dir.path().string();
    config.api_timeout = timeout;
    // Only the opening runs inside the namespace. The API socket is a path in the file system,
    // which network namespaces do not separate, so the tests connect to it from outside.
    auto opened = ns.run([&] { return device_unix::DeviceHandle::open("wg19", config, registry); });
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    if (opened) handle = std::move(*opened);
  }
  // The device goes first, while its registry, socket directory and namespace still exist. The
  // member order gives the same sequence, so keep handle declared last.
  ~OneDevice() { handle.reset(); }

  TestNamespace ns;
  common::testing::TempDir api_dir;
  std::shared_ptr<device::DeviceRegistry> registry = std::make_shared<device::DeviceRegistry>();
  std::unique_ptr<device_unix::DeviceHandle> handle;
};

TEST(ApiServer, ServesRootAndRefusesOtherUsersUnanswered) {
  REQUIRE_ROOT();
  OneDevice d;
  ASSERT_TRUE(d.handle);
  const std::string path = d.handle->api_path();
  const auto reply = api_request(path, "get=1\n");
  ASSERT_TRUE(reply);
  // value_of looks for a newline before the key; the one added here lets it match a key on the
  // reply's first line.
  EXPECT_TRUE(value_of("\n" + *reply, "listen_port"));
  // "errno=0" and two newlines make 9 bytes, so this compares exactly the end of the reply.
  EXPECT_EQ(reply->substr(reply->size() - 9), "errno=0\n\n");

  // Let uid 65534 reach the socket at all, so that only the server can refuse.
  ASSERT_EQ(::chmod(d.api_dir.path().c_str(), 0711), 0);
  // Connecting to a Unix socket needs write permission on its file, and the directory's 0711 gives
  // the search permission to get there.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto log = std::make_shared<common::log::CaptureSink>();
  // Installed before the fork, because the server threads that log the refusal run on in the
  // parent.
  common::log::ScopedSink scope(log, common::log::Level::Warn);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped first: once the uid is 65534 the process may no longer change its gid.
    // The child leaves through _exit, so it runs no destructors on its copy of the device. Its
    // status tells the cases apart: 0 closed without a reply, 1 a byte came back, 2 no connection,
    // 3 the ids could not be changed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = connect_api(path);
    if (fd < 0) ::_exit(2);
    (void)::send(fd, "get=1\n", 6, MSG_NOSIGNAL);
    char byte = 0;
    // Closed without a reply: an end of stream, or a reset when the server
    // closed before reading what this client sent.
    ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(log->contains("API client of uid 65534 refused"));
  // The server goes on with the next client.
  EXPECT_TRUE(api_request(path, "get=1\n"));
}

TEST(ApiServer, AStalledSetLosesTheDeviceLockAfterTheTimeOut) {
  REQUIRE_ROOT();
  // 300 ms keeps the test short and lies far below the client's own 30 s receive time-out, so the
  // server is the one to give up first.
  OneDevice d(common::Millis(300));
  ASSERT_TRUE(d.handle);
  // api_request would not do here: it shuts down the writing half, which the server sees as an end
  // of stream and not as a client that stalls.
  const int fd = connect_api(d.handle->api_path());
  ASSERT_GE(fd, 0);
  const std::string partial = "set=1\nmulticast_forwarding=true\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  // The client never sends the empty line: the reply comes from the time-out.
  EXPECT_EQ(read_to_end(fd), "errno=71\n\n");
  ::close(fd);
  // The lock is free again (this would block otherwise) and the line applied.
  EXPECT_TRUE(d.handle->device()->read()->multicast_forwarding());
}

TEST(ApiServer, ShutdownAnswersNothingAndLaterConnectionsFail) {
  REQUIRE_ROOT();
  OneDevice d;
  ASSERT_TRUE(d.handle);
  const std::string path = d.handle->api_path();
  // The empty string is not the same as no value: the connection was made, then closed without a
  // byte. A failed connection would give nullopt and fail the comparison.
  EXPECT_EQ(api_request(path, "shutdown=1\n"), "");
  bool refused = false;
  // The listener may outlast the closed connection for a moment, so this tries up to 50 times with
  // 20 ms between tries, about one second in all.
  for (int i = 0; i < 50 && !refused; ++i) {
    const int fd = connect_api(path);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);
  // The rest of the device runs on and tears down as usual.
  auto log = std::make_shared<common::log::CaptureSink>();
  // Set up before the reset, so that an error logged during the teardown is caught. "Exiting
  // tunnel" is the line a teardown writes when it gives up with workers still counted.
  common::log::ScopedSink scope(log, common::log::Level::Error);
  d.handle.reset();
  EXPECT_FALSE(log->contains("Exiting tunnel"));
}

TEST(ApiServer, FwmarkAndListenPortReachTheSockets) {
  REQUIRE_ROOT();
  OneDevice d;
  ASSERT_TRUE(d.handle);
  const std::string path = d.handle->api_path();
  // Fetches the descriptor anew on each call, since setting listen_port replaces the socket. If
  // getsockopt fails, mark stays -1, which the comparisons with 5 reject.
  const auto mark_of_udp4 = [&] {
    int mark = -1;
    socklen_t length = sizeof(mark);
    const int fd = d.handle->device()->read()->udp4()->fd();
    (void)::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length);
    return mark;
  };
  // 22 is EINVAL: a negative mark is refused, while the next line shows that an explicit plus sign
  // is accepted.
  EXPECT_EQ(api_request(path, "set=1\nfwmark=-1\n\n"), "errno=22\n\n");
  EXPECT_EQ(api_request(path, "set=1\nfwmark=+5\n\n"), "errno=0\n\n");
  EXPECT_EQ(mark_of_udp4(), 5);

  // A port another socket holds (without SO_REUSEADDR) cannot be taken.
  auto holder = d.ns.run([] {
    // Opened in the device's namespace because ports are separate in each one; port 0 lets the
    // kernel pick. holder has to live to the end of the test, or the port would be free again.
    return device_unix::DirectUdpSocket::open(*common::SocketAddress::parse("0.0.0.0:0"));
  });
  ASSERT_TRUE(holder);
  const uint16_t taken = (*holder)->local_address()->port();
  // 98 is EADDRINUSE on Linux. The request after it shows that a failed change of port does not
  // keep a later one from succeeding.
  EXPECT_EQ(api_request(path, fmt::format("set=1\nlisten_port={}\n\n", taken)), "errno=98\n\n");
  EXPECT_EQ(api_request(path, "set=1\nlisten_port=0\n\n"), "errno=0\n\n");
  const auto reply = api_request(path, "get=1\n");
  ASSERT_TRUE(reply);
  const auto port = value_of("\n" + *reply, "listen_port");
  ASSERT_TRUE(port);
  EXPECT_NE(*port, "0");
  EXPECT_NE(*port, std::to_string(taken));
  // The new sockets carry the stored mark too.
  EXPECT_EQ(mark_of_udp4(), 5);
}

// Capstone: two devices built by the device handle and configured only
// through their API sockets (keys, certificate halves, post-quantum key,
// listen port, one peer section each) answer ping over a post35 handshake.
TEST(ApiServer, TwoDevicesConfiguredThroughTheirSocketsCarryAPing) {
  REQUIRE_ROOT();
  TunnelRig rig("19c");
  common::testing::TempDir key_dir;
  common::SystemRandom random;
  RigEnd* ends[] = {&rig.a, &rig.b};
  // Both key files and both devices are made before the loop that configures them, because each
  // end's set command names the key file of the other.
  for (RigEnd* end : ends) {
    noise::testing::write_pq_key_file(key_dir / fmt::format("end{}.pq", end->number),
                                      oqs::testing::mceliece_test_keys(end->number).public_key);
    device::DeviceConfig config;
    config.socket_api_path = end->api_dir.path().string();
    auto opened = end->ns.run(
        [&] { return device_unix::DeviceHandle::open(TunnelRig::kInterface, config); });
    ASSERT_TRUE(opened) << opened.error().to_string();
    end->handle = std::move(*opened);
    ASSERT_TRUE(end->ns.ip(fmt::format("addr replace {}/10 dev {}", end->overlay,
                                       TunnelRig::kInterface)) &&
                end->ns.ip(fmt::format("link set {} mtu 1420 up", TunnelRig::kInterface)));
  }
  // Gives each end a distinct port from its number; a number of 1 would give 51901. The same
  // function supplies an end's own listen_port and the port in its peer's addressinfo.
  const auto port_of = [](const RigEnd& end) { return 51900 + end.number; };
  for (RigEnd* self : ends) {
    const RigEnd& peer = self == &rig.a ? rig.b : rig.a;
    // Derived from the peer's private key, so it is sure to belong to the private_key that the
    // peer is given in its own turn.
    const handshakecert::PublicKey peer_key =
        handshakecert::PrivateKey(std::span<const uint8_t, 32>(peer.private_key)).public_key();
    // The peer's post-quantum public key is passed as a file path: pq_public_key below carries the
    // hex of this path's bytes, not of the key.
    const std::string key_path = (key_dir / fmt::format("end{}.pq", peer.number)).string();
    // Order matters: the device's own settings come first, then public_key opens the peer section
    // to which the lines after it belong. The empty line at the end completes the command.
    const std::string body = fmt::format(
        "set=1\nhost_cert_public_key={}\nhost_cert_private_key={}\nprivate_key={}\n"
        "pq_private_key={}\nlisten_port={}\n"
        "public_key={}\npeer_cert_public_key={}\npq_public_key={}\nendpoint_id=e-{}\n"
        "endpoint_name={}\naddressinfo=3.7.0,false,{}:{},None,None,lan,none,none\n"
        "allowed_ip={}/32\n\n",
        self->cert->public_key().as_hex(), common::hex_encode(self->cert->private_key()),
        common::hex_encode(self->private_key),
        common::hex_encode(oqs::testing::mceliece_test_keys(self->number).secret_key),
        port_of(*self), common::hex_encode(peer_key.bytes()), peer.cert->public_key().as_hex(),
        common::hex_encode(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(key_path.data()), key_path.size())),
        peer.veth, peer.veth, peer.lan, port_of(peer), peer.overlay);
    ASSERT_EQ(api_request(self->handle->api_path(), body), "errno=0\n\n");
  }

  const auto start = std::chrono::steady_clock::now();
  // With both -c 3 and -w 60, ping exits 0 only if three replies arrive within 60 s. The 90 s
  // given to exec is longer, so ping ends by its own deadline first.
  const CommandResult ping = rig.a.ns.exec(
      fmt::format("ping -c 3 -i 0.2 -W 5 -w 60 {}", rig.b.overlay.to_string()),
      std::chrono::seconds(90));
  EXPECT_EQ(ping.status, 0) << ping.output;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (const RigEnd* end : ends) {
    const auto reply = api_request(end->handle->api_path(), "get=1\n");
    ASSERT_TRUE(reply);
    // No newline is added here as it was for listen_port: the counters stand in the peer section,
    // after the reply's first line.
    const auto rx = value_of(*reply, "rx_bytes");
    const auto tx = value_of(*reply, "tx_bytes");
    // Stops the test before the dereferences below, which need both values.
    ASSERT_TRUE(rx && tx);
    EXPECT_GT(std::stoull(*rx), 0u);
    EXPECT_GT(std::stoull(*tx), 0u);
    EXPECT_TRUE(value_of(*reply, "last_handshake_time_sec"));
    std::printf("[ %s ] rx_bytes=%s tx_bytes=%s last_handshake_time_sec=%s\n", end->veth.c_str(),
                rx->c_str(), tx->c_str(),
                value_of(*reply, "last_handshake_time_sec").value_or("-").c_str());
  }
  std::printf("[ capstone ] three pings over post35 answered in %.1f s\n", seconds);
}

}  // namespace
}  // namespace glenwick::testing
