// TCP and UDP through two devices in namespaces, with the kernel's offloads
// (a TUN with virtio-net headers: large TCP segments cut by the device,
// checksums finished by it, received TCP coalesced into GSO writes; UDP GSO
// and GRO on the sockets; bursts sealed and opened on several threads) and
// without them (the plain path an older kernel gets), and through a TURN
// relay: the far end checks every byte.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/testing/testing.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/src/device_unix/linux_tun_socket.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"
#include "pq_glenwick/tests/netns/turn_rig.h"

namespace glenwick::testing {
namespace {

#define REQUIRE_ROOT() \
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces"

constexpr int kPort = 5301;
// Only a hang's bound: the scripts end themselves after 60 s without
// progress, however long the whole transfer takes under a sanitizer on a
// busy machine.
constexpr auto kScriptLimit = std::chrono::minutes(10);

// The TCP receiver prints the bytes and their SHA-256; the sender sends 24 MiB
// of seeded pseudo-random bytes and prints the same of what it sent. Each side
// gives up after 60 s without progress, not after 60 s in all (Python's
// sendall counts its time limit over the whole call): how fast the tunnel is
// on a busy machine is not what this checks.
constexpr const char* kTcpServer = R"(import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); s.settimeout(60)
c, _ = s.accept(); c.settimeout(60); h = hashlib.sha256(); n = 0
while True:
    d = c.recv(1 << 20)
    if not d: break
    h.update(d); n += len(d)
print(n, h.hexdigest())
)";
constexpr const char* kTcpClient = R"(import hashlib, random, socket, sys, time
data = random.Random(42).randbytes(24 << 20)
for _ in range(600):
    try:
        c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60); break
    except OSError: time.sleep(0.1)
for at in range(0, len(data), 1 << 20): c.sendall(data[at:at + (1 << 20)])
c.close()
print(len(data), hashlib.sha256(data).hexdigest())
)";
// UDP: 3000 datagrams of the size given, each its index and bytes seeded by
// it, in windows of 20 sent back to back (bursts for the offloads); the
// sender sends the next window once the receiver has acknowledged this one,
// so nothing queues up on the way however slow the devices are, and every
// datagram must arrive. The receiver counts the ones that arrived right and
// the damaged ones. A probe (index 0xffffffff) answered by the receiver
// starts the run once it listens.
constexpr const char* kUdpServer = R"(import random, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], int(sys.argv[2])))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20); s.settimeout(60)
n = int(sys.argv[3]); good = bad = 0; seen = set()
try:
    while len(seen) < 3000:
        d, peer = s.recvfrom(2048)
        i = struct.unpack('!I', d[:4])[0]
        if i == 0xffffffff:
            s.sendto(d[:4], peer); continue
        if len(d) == n and d[4:] == random.Random(i).randbytes(n - 4) and i not in seen:
            good += 1; seen.add(i)
        else:
            bad += 1
        if i % 20 == 19: s.sendto(struct.pack('!I', i), peer)
except socket.timeout: pass
print(good, bad)
)";
constexpr const char* kUdpClient = R"(import random, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); n = int(sys.argv[3])
to = (sys.argv[1], int(sys.argv[2])); s.settimeout(0.2)
for _ in range(300):
    s.sendto(struct.pack('!I', 0xffffffff), to)
    try:
        if s.recv(16) == struct.pack('!I', 0xffffffff): break
    except socket.timeout: pass
else: sys.exit('no receiver')
s.settimeout(30)
for w in range(0, 3000, 20):
    for i in range(w, w + 20):
        s.sendto(struct.pack('!I', i) + random.Random(i).randbytes(n - 4), to)
    try:
        while struct.unpack('!I', s.recv(16))[0] != w + 19: pass
    except socket.timeout: sys.exit('window %d not acknowledged' % w)
)";

void write_file(const std::filesystem::path& path, const char* text) {
  std::ofstream(path) << text;
}

const device_unix::LinuxTunSocket* tun_of(const RigEnd& end) {
  return dynamic_cast<const device_unix::LinuxTunSocket*>(end.handle->device()->read()->tun().get());
}

// 24 MiB over TCP from a to b's overlay address; b checks every byte.
void expect_tcp_intact(const TunnelRig& rig, const std::filesystem::path& scripts) {
  const std::string server = rig.b.overlay.to_string();
  CommandResult served;
  std::thread receiver([&] {
    served = rig.b.ns.exec(
        fmt::format("python3 {} {} {}", (scripts / "tcp_server.py").string(), server, kPort),
        kScriptLimit);
  });
  const auto sent = rig.a.ns.exec(
      fmt::format("python3 {} {} {}", (scripts / "tcp_client.py").string(), server, kPort),
      kScriptLimit);
  receiver.join();
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_FALSE(sent.output.empty());
  EXPECT_EQ(served.output, sent.output);
}

// 3000 UDP datagrams from a to b's overlay address, of two sizes: 1400 bytes
// of payload come as IP fragments through the tunnel (MTU 1420); 1372 bytes
// make whole 1400-byte packets, which the receiving device writes to its
// interface as UDP segments where the kernel takes them. b checks every
// byte.
void expect_udp_intact(const TunnelRig& rig, const std::filesystem::path& scripts) {
  const std::string server = rig.b.overlay.to_string();
  for (const int size : {1400, 1372}) {
    SCOPED_TRACE(size);
    CommandResult served;
    std::thread receiver([&] {
      served = rig.b.ns.exec(fmt::format("python3 {} {} {} {}",
                                         (scripts / "udp_server.py").string(), server, kPort,
                                         size),
                             kScriptLimit);
    });
    const auto sent = rig.a.ns.exec(fmt::format("python3 {} {} {} {}",
                                                (scripts / "udp_client.py").string(), server,
                                                kPort, size),
                                    kScriptLimit);
    receiver.join();
    EXPECT_EQ(sent.status, 0) << sent.output;
    int good = 0;
    int bad = -1;
    ASSERT_EQ(std::sscanf(served.output.c_str(), "%d %d", &good, &bad), 2) << served.output;
    EXPECT_EQ(bad, 0) << served.output;
    EXPECT_EQ(good, 3000) << served.output;
  }
}

void write_scripts(const std::filesystem::path& scripts) {
  write_file(scripts / "tcp_server.py", kTcpServer);
  write_file(scripts / "tcp_client.py", kTcpClient);
  write_file(scripts / "udp_server.py", kUdpServer);
  write_file(scripts / "udp_client.py", kUdpClient);
}

TEST(TunnelOffload, TcpAndUdpArriveIntactWithAndWithoutOffloads) {
  REQUIRE_ROOT();
  common::testing::TempDir scripts;
  write_scripts(scripts.path());
  const RigLink classic{noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0}, std::nullopt};
  // Offloads with four lanes each side (whatever this machine would choose):
  // the parallel path, and the plain path.
  for (const bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads, parallel" : "plain");
    TunnelRig rig(offloads ? "oo" : "op");
    rig.offloads = offloads;
    if (offloads) rig.lanes = 4;
    ASSERT_TRUE(rig.open(rig.a) && rig.open(rig.b) && rig.connect(classic));
    for (const RigEnd* end : {&rig.a, &rig.b}) {
      const device_unix::LinuxTunSocket* tun = tun_of(*end);
      ASSERT_NE(tun, nullptr);
      EXPECT_EQ(tun->offloaded(), offloads);
      const auto udp = std::dynamic_pointer_cast<device_unix::DirectUdpSocket>(
          end->handle->device()->read()->udp4());
      ASSERT_TRUE(udp);
      EXPECT_EQ(udp->batches_sends(), offloads);
    }
    const auto ping = rig.a.ns.exec(
        fmt::format("ping -c 2 -i 0.2 -W 5 -w 60 {}", rig.b.overlay.to_string()),
        std::chrono::seconds(90));
    ASSERT_EQ(ping.status, 0) << ping.output;

    expect_tcp_intact(rig, scripts.path());
    // Both devices read, sealed, received and opened on their lanes.
    if (offloads) {
      EXPECT_EQ(device::testing::threads_named("iface_lane"), 2u * 4u);
      EXPECT_GE(device::testing::threads_named("udp_lane"), 2u * 4u);
    }
    expect_udp_intact(rig, scripts.path());
    if (offloads) {
      EXPECT_EQ(tun_of(rig.a)->offload_drops(), 0u);
      EXPECT_EQ(tun_of(rig.b)->offload_drops(), 0u);
    }
  }
}


// The same through the relay (coturn in b's namespace), each device sending
// through its own allocation to the other's relayed address: the relayed
// receive thread takes what the relay sends in batches and writes the
// packets of a batch coalesced.
TEST(TunnelOffload, TcpAndUdpArriveIntactThroughTheRelay) {
  REQUIRE_ROOT();
  common::testing::TempDir scripts;
  write_scripts(scripts.path());
  TunnelRig rig("or");
  CoturnSettings settings;
  settings.listen_ips = {rig.b.lan.to_string()};
  settings.relay_ip = rig.b.lan.to_string();
  Coturn coturn(rig.b.ns, settings);
  ASSERT_TRUE(coturn.start());
  const RigLink classic{noise::HandshakeMethod::ClassicWireGuard, {3, 7, 0}, std::nullopt};
  ASSERT_TRUE(rig.open(rig.a) && rig.open(rig.b) && rig.connect(classic));
  const common::SocketAddress server(rig.b.lan, settings.port);
  const auto a_relayed = allocate_relay(rig.a, settings, server);
  const auto b_relayed = allocate_relay(rig.b, settings, server);
  ASSERT_TRUE(a_relayed) << a_relayed.error().message;
  ASSERT_TRUE(b_relayed) << b_relayed.error().message;
  ASSERT_FALSE(relay_to(rig.a, rig.b, *b_relayed));
  ASSERT_FALSE(relay_to(rig.b, rig.a, *a_relayed));
  const auto ping = rig.a.ns.exec(
      fmt::format("ping -c 2 -i 0.2 -W 5 -w 60 {}", rig.b.overlay.to_string()),
      std::chrono::seconds(90));
  ASSERT_EQ(ping.status, 0) << ping.output;
  expect_tcp_intact(rig, scripts.path());
  expect_udp_intact(rig, scripts.path());
}

}  // namespace
}  // namespace glenwick::testing
