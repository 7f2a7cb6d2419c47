// Devices on the TURN relay against Debian's coturn, driven through their
// text API: two devices that reach only the relay's namespace ping each other
// and carry multicast across it; one device's relay heartbeat follows the
// server going away and coming back; STUN requests to two server addresses
// give the device its public address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "pq_glenwick/tests/netns/api_client.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"
#include "pq_glenwick/tests/netns/turn_rig.h"

namespace glenwick::testing {
namespace {

using common::IpAddress;
using common::SocketAddress;

#define REQUIRE_ROOT() \
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces"

// How often a test polls a device's get reply.
constexpr std::chrono::milliseconds kPoll(100);

std::string get_value(const RigEnd& end, const std::string& key) {
  return api_get_value(end.handle->api_path(), key);
}

bool api_set(const RigEnd& end, const std::string& lines) {
  const auto refused = testing::api_set(end.handle->api_path(), lines);
  if (refused) ADD_FAILURE() << lines << " -> " << *refused;
  return !refused;
}

// A UDP socket inside `ns` bound to 0.0.0.0:`port`, 100 ms receive time-out.
int udp_socket_in(const TestNamespace& ns, uint16_t port) {
  return ns.run([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
    timeval t{0, 100000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    return fd;
  });
}

in_addr to_in_addr(const IpAddress& ip) {
  in_addr a{};
  std::memcpy(&a, ip.bytes().data(), 4);
  return a;
}

TEST(TurnMesh, DevicesReachingOnlyTheRelayPingAndCarryMulticast) {
  REQUIRE_ROOT();
  TunnelRig rig("20m", RigWiring::ThroughMiddle);
  CoturnSettings settings;
  settings.listen_ips = {rig.gateway(rig.a).to_string(), rig.gateway(rig.b).to_string()};
  settings.relay_ip = rig.gateway(rig.a).to_string();
  Coturn coturn(*rig.middle, settings);
  ASSERT_TRUE(coturn.start());
  ASSERT_TRUE(rig.open(rig.a) && rig.open(rig.b));
  // Keys, certificates and LAN addresses, which cannot be reached: t forwards nothing.
  ASSERT_TRUE(rig.connect(RigLink{}));
  ASSERT_NE(rig.a.ns.exec(fmt::format("ping -c 1 -W 1 {}", rig.b.lan.to_string())).status, 0);

  const auto a_relayed = allocate_relay(rig.a, settings, {rig.gateway(rig.a), settings.port});
  const auto b_relayed = allocate_relay(rig.b, settings, {rig.gateway(rig.b), settings.port});
  ASSERT_TRUE(a_relayed) << a_relayed.error().message;
  ASSERT_TRUE(b_relayed) << b_relayed.error().message;
  for (RigEnd* end : {&rig.a, &rig.b}) {
    const auto refused = relay_to(*end, end == &rig.a ? rig.b : rig.a,
                                  end == &rig.a ? *b_relayed : *a_relayed);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(get_value(*end, "relay_state"), "valid");
  }

  const auto start = std::chrono::steady_clock::now();
  const CommandResult ping =
      rig.a.ns.exec(fmt::format("ping -c 3 -i 0.2 -W 5 -w 60 {}", rig.b.overlay.to_string()),
                    std::chrono::seconds(90));
  ASSERT_EQ(ping.status, 0) << ping.output;
  const double ping_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Then the other way, the handshake done.
  const CommandResult back =
      rig.b.ns.exec(fmt::format("ping -c 5 -i 0.2 -W 5 {}", rig.a.overlay.to_string()));
  EXPECT_EQ(back.status, 0) << back.output;
  const size_t rtt = back.output.find("rtt ");
  std::printf("[ relayed ping ] a -> b first answer after %.1f s; b -> a %s", ping_seconds,
              rtt == std::string::npos ? "-\n" : back.output.substr(rtt).c_str());

  // Multicast: a's receiver joins on its overlay address; the kernel's
  // membership report reaches a's snooping thread, which tells b; b's sender
  // then reaches it. Both report versions: v3 by default, v2 when forced.
  ASSERT_TRUE(api_set(rig.a, "multicast_forwarding=true\n"));
  ASSERT_TRUE(api_set(rig.b, "multicast_forwarding=true\n"));
  struct Case {
    const char* group;
    int igmp_version;  // 0: the kernel's default
  };
  constexpr uint16_t kPort = 40020;
  for (const Case& c : {Case{"239.1.2.3", 0}, Case{"239.1.2.4", 2}}) {
    SCOPED_TRACE(c.group);
    ASSERT_EQ(rig.a.ns
                  .exec(fmt::format("sysctl -qw net.ipv4.conf.{}.force_igmp_version={}",
                                    TunnelRig::kInterface, c.igmp_version))
                  .status,
              0);
    const int receiver = udp_socket_in(rig.a.ns, kPort);
    ip_mreq membership{};
    ::inet_pton(AF_INET, c.group, &membership.imr_multiaddr);
    membership.imr_interface = to_in_addr(rig.a.overlay);
    ASSERT_EQ(::setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                           sizeof(membership)),
              0);
    const int sender = udp_socket_in(rig.b.ns, 0);
    const in_addr out = to_in_addr(rig.b.overlay);
    ASSERT_EQ(::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kPort);
    group.sin_addr = membership.imr_multiaddr;

    bool arrived = false;
    sockaddr_in from{};
    for (int round = 0; round < 100 && !arrived; ++round) {  // 100 ms receive time-out each
      (void)::sendto(sender, c.group, std::strlen(c.group), 0,
                     reinterpret_cast<const sockaddr*>(&group), sizeof(group));
      char buffer[64] = {};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(receiver, buffer, sizeof(buffer), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      arrived = n > 0 && std::string(buffer, static_cast<size_t>(n)) == c.group;
    }
    EXPECT_TRUE(arrived);
    if (arrived) {
      EXPECT_EQ(std::memcmp(&from.sin_addr, rig.b.overlay.bytes().data(), 4), 0);
    }
    ::close(sender);
    ::close(receiver);
  }
  for (const RigEnd* end : {&rig.a, &rig.b}) {
    std::printf("[ %s ] relay_state=%s relayed=%s:%s rx_bytes=%s tx_bytes=%s\n", end->veth.c_str(),
                get_value(*end, "relay_state").c_str(), get_value(*end, "relayed_ip").c_str(),
                get_value(*end, "relayed_port").c_str(), get_value(*end, "rx_bytes").c_str(),
                get_value(*end, "tx_bytes").c_str());
  }
}

// Two devices that reach each other directly through the middle and each
// have a relay on the middle's coturn. Both learn the other's relayed
// address first, so the return addresses their direct traffic then records
// are newer than it (the order that once kept both on a dead direct path).
// The middle stops forwarding and the control plane recommends the relay:
// pings cross the relay within a few seconds.
TEST(TurnMesh, BlockedDirectPathMovesBothDevicesToTheRelay) {
  REQUIRE_ROOT();
  TunnelRig rig("20f", RigWiring::ThroughMiddle);
  ASSERT_EQ(rig.middle->exec("sysctl -qw net.ipv4.ip_forward=1").status, 0);
  CoturnSettings settings;
  settings.listen_ips = {rig.gateway(rig.a).to_string(), rig.gateway(rig.b).to_string()};
  settings.relay_ip = rig.gateway(rig.a).to_string();
  Coturn coturn(*rig.middle, settings);
  ASSERT_TRUE(coturn.start());
  ASSERT_TRUE(rig.open(rig.a) && rig.open(rig.b));
  ASSERT_TRUE(rig.connect(RigLink{}));
  const auto a_relayed = allocate_relay(rig.a, settings, {rig.gateway(rig.a), settings.port});
  const auto b_relayed = allocate_relay(rig.b, settings, {rig.gateway(rig.b), settings.port});
  ASSERT_TRUE(a_relayed) << a_relayed.error().message;
  ASSERT_TRUE(b_relayed) << b_relayed.error().message;

  // What the control plane says of `peer` to `end`: its direct address as the
  // public one, its relayed address, the recommendation and the detection.
  const auto tell = [&](RigEnd& end, const RigEnd& peer, const common::SocketAddress& relayed,
                        const char* choices) {
    const auto key = peer.handle->device()->read()->public_key();
    const uint16_t port = peer.handle->device()->read()->listen_port();
    return api_set(end, fmt::format("public_key={}\npeer_cert_public_key={}\n"
                                    "addressinfo=3.7.0,false,None,{},{},{}\n",
                                    common::hex_encode(key->bytes()),
                                    common::hex_encode(peer.cert->public_key().as_bytes()),
                                    common::SocketAddress(peer.lan, port), relayed, choices));
  };
  for (RigEnd* end : {&rig.a, &rig.b}) {
    ASSERT_TRUE(api_set(*end, "enable_turn=true\nrelay_protocol=auto\n"));
    const bool is_a = end == &rig.a;
    ASSERT_TRUE(tell(*end, is_a ? rig.b : rig.a, is_a ? *b_relayed : *a_relayed,
                     "public,public,direct"));
  }
  const auto pings = [&](const RigEnd& from, const RigEnd& to) {
    return from.ns.exec(fmt::format("ping -c 1 -W 1 {}", to.overlay.to_string())).status == 0;
  };
  // Pings both ways within `limit` of wall time (each ping waits up to 1 s).
  const auto both_ways_within = [&](std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (pings(rig.a, rig.b) && pings(rig.b, rig.a)) return true;
      std::this_thread::sleep_for(kPoll);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  ASSERT_TRUE(both_ways_within(std::chrono::seconds(30)));
  // Let the echo probes of the bring-up run (they move the return addresses).
  std::this_thread::sleep_for(std::chrono::seconds(3));

  ASSERT_EQ(rig.middle->exec("sysctl -qw net.ipv4.ip_forward=0").status, 0);
  ASSERT_NE(rig.a.ns.exec(fmt::format("ping -c 1 -W 1 {}", rig.b.lan.to_string())).status, 0);
  const auto blocked = std::chrono::steady_clock::now();
  ASSERT_TRUE(tell(rig.a, rig.b, *b_relayed, "relay,none,none"));
  ASSERT_TRUE(tell(rig.b, rig.a, *a_relayed, "relay,none,none"));
  EXPECT_TRUE(both_ways_within(std::chrono::seconds(10)));
  std::printf("[ failover ] pings both ways through the relay %.1f s after the block\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - blocked).count());
}

// One device in its namespace with coturn on 127.0.0.1.
class TurnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    rig_.emplace("20d");
    ASSERT_TRUE(rig_->open(rig_->a));
  }
  void TearDown() override {
    coturn_.reset();
    rig_.reset();
  }

  RigEnd& end() { return rig_->a; }
  void start_coturn(CoturnSettings settings) {
    coturn_.emplace(end().ns, std::move(settings));
    ASSERT_TRUE(coturn_->start());
  }

  std::optional<TunnelRig> rig_;
  std::optional<Coturn> coturn_;
};

TEST_F(TurnDevice, HeartbeatFollowsTheServerAndSwitchingOffEndsTheRelay) {
  start_coturn({});
  const int before = turn_rt_threads();
  device::TurnTimings timings;
  timings.refresh_period = std::chrono::milliseconds(2000);
  const auto relayed = allocate_relay(
      end(), coturn_->settings(), {IpAddress::v4({127, 0, 0, 1}), coturn_->settings().port},
      timings);
  ASSERT_TRUE(relayed) << relayed.error().message;
  ASSERT_TRUE(api_set(end(), "enable_turn=true\n"));
  EXPECT_EQ(get_value(end(), "relay_state"), "valid");
  EXPECT_EQ(turn_rt_threads(), before + 1);
  // The heartbeat's "turnping" crosses the relay every second and comes back.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(get_value(end(), "relay_heartbeat_failing"), "false");

  coturn_->stop();
  EXPECT_TRUE(eventually([&] { return get_value(end(), "relay_heartbeat_failing") == "true"; },
                         std::chrono::seconds(20), kPoll));

  // A restarted server knows no allocation: the next Refresh gets a 437.
  ASSERT_TRUE(coturn_->start());
  EXPECT_TRUE(eventually([&] { return get_value(end(), "relay_state") == "alloc_failed"; },
                         std::chrono::seconds(20), kPoll));

  ASSERT_TRUE(api_set(end(), "enable_turn=false\n"));
  EXPECT_EQ(get_value(end(), "relay_state"), "disabled");
  EXPECT_TRUE(eventually([&] { return turn_rt_threads() == before; }, std::chrono::seconds(5)));
}

TEST_F(TurnDevice, StunRequestsToTwoServersGiveThePublicAddress) {
  CoturnSettings settings;
  settings.listen_ips = {"127.0.0.1", "127.0.0.2"};
  settings.secure_stun = true;
  start_coturn(settings);
  const std::string credentials = fmt::format("stun_creds_username={}\nstun_creds_password={}\n",
                                              settings.user, settings.password);
  for (const char* server : {"127.0.0.1", "127.0.0.2"}) {
    ASSERT_TRUE(api_set(end(), fmt::format("{}stun_request={}:{}\n", credentials, server,
                                           settings.port)));
  }
  const std::string listen_port = get_value(end(), "listen_port");
  EXPECT_TRUE(eventually([&] { return get_value(end(), "public_port") == listen_port; },
                         std::chrono::seconds(10), kPoll))
      << "public_port=" << get_value(end(), "public_port") << " listen_port=" << listen_port;
  EXPECT_EQ(get_value(end(), "public_ip"), "127.0.0.1");
}

}  // namespace
}  // namespace glenwick::testing
