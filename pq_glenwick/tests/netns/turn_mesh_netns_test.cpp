// Devices on the TURN relay against Debian's coturn, driven through their
// text API: two devices that reach only the relay's namespace ping each other
// and carry multicast across it; two that reach each other directly move to
// the relay when the direct path dies (both ways, announced; or one way only,
// silently, and back when it heals); one device's relay heartbeat follows the
// server going away and coming back; STUN requests to two server addresses
// give the device its public address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The relays of two devices that reach each other directly through the
// middle: coturn on the middle's two addresses (relaying on a's side), and
// each device's relayed address there.
struct MeshRelays {
  std::optional<Coturn> coturn;
  common::SocketAddress a;
  common::SocketAddress b;
};

// The middle forwards; the rig's devices open as peers of each other, each
// with a relay allocated (into `relays`).
void open_with_relays(TunnelRig& rig, MeshRelays& relays) {
  ASSERT_EQ(rig.middle->exec("sysctl -qw net.ipv4.ip_forward=1").status, 0);
  CoturnSettings settings;
  settings.listen_ips = {rig.gateway(rig.a).to_string(), rig.gateway(rig.b).to_string()};
  settings.relay_ip = rig.gateway(rig.a).to_string();
  relays.coturn.emplace(*rig.middle, settings);
  ASSERT_TRUE(relays.coturn->start());
  ASSERT_TRUE(rig.open(rig.a) && rig.open(rig.b));
  ASSERT_TRUE(rig.connect(RigLink{}));
  const auto a_relayed = allocate_relay(rig.a, settings, {rig.gateway(rig.a), settings.port});
  const auto b_relayed = allocate_relay(rig.b, settings, {rig.gateway(rig.b), settings.port});
  ASSERT_TRUE(a_relayed) << a_relayed.error().message;
  ASSERT_TRUE(b_relayed) << b_relayed.error().message;
  relays.a = *a_relayed;
  relays.b = *b_relayed;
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
  MeshRelays relays;
  ASSERT_NO_FATAL_FAILURE(open_with_relays(rig, relays));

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
    ASSERT_TRUE(tell(*end, is_a ? rig.b : rig.a, is_a ? relays.b : relays.a,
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
  ASSERT_TRUE(tell(rig.a, rig.b, relays.b, "relay,none,none"));
  ASSERT_TRUE(tell(rig.b, rig.a, relays.a, "relay,none,none"));
  EXPECT_TRUE(both_ways_within(std::chrono::seconds(10)));
  std::printf("[ failover ] pings both ways through the relay %.1f s after the block\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - blocked).count());
}

// Which direction of the direct path the middle stops forwarding.
enum class Dead : uint8_t { AToB, BToA };

// The icmp_seq of every echo reply in `ping`'s output.
std::set<int> answered_seqs(const std::string& output) {
  std::set<int> seqs;
  static const std::regex kReply("icmp_seq=([0-9]+) .*time=");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), kReply);
       it != std::sregex_iterator(); ++it) {
    seqs.insert(std::stoi((*it)[1].str()));
  }
  return seqs;
}

// How far apart `ping`'s requests went, by its statistics ("N packets
// transmitted, ... time T ms": T from the first to the last); 0 when absent.
double ping_interval_ms(const std::string& output) {
  static const std::regex kStatistics("([0-9]+) packets transmitted, .* time ([0-9]+)ms");
  std::smatch m;
  if (!std::regex_search(output, m, kStatistics)) return 0;
  const int sent = std::stoi(m[1].str());
  return sent > 1 ? std::stod(m[2].str()) / (sent - 1) : 0;
}

class TurnMeshOneWay : public ::testing::TestWithParam<Dead> {};

// Two devices that reach each other directly through the middle, each with a
// relay on the middle's coturn, the control plane recommending the direct way
// (the peer's own address). They ping each other 10 times a second both
// ways. The middle stops forwarding one direction without a word from the
// control plane: from 30 s after the loss, at most 1 % of the pings is lost
// each way and neither device changes its path more than once, the one cut
// off sending through a relay. The middle forwards again: both send directly
// again within 10 s, and no ping is lost on the way back.
TEST_P(TurnMeshOneWay, EachDirectionTakesAWayThatCarriesItAndBothComeBackWhenItHeals) {
  using std::chrono::seconds;
  using Clock = std::chrono::steady_clock;
  REQUIRE_ROOT();
  TunnelRig rig("20o", RigWiring::ThroughMiddle);
  MeshRelays relays;
  ASSERT_NO_FATAL_FAILURE(open_with_relays(rig, relays));
  const auto other = [&](const RigEnd& end) -> const RigEnd& {
    return &end == &rig.a ? rig.b : rig.a;
  };
  const auto own_address = [](const RigEnd& end) {
    return common::SocketAddress(end.lan, end.handle->device()->read()->listen_port());
  };
  for (RigEnd* end : {&rig.a, &rig.b}) {
    const RigEnd& peer = other(*end);
    ASSERT_TRUE(api_set(*end, "enable_turn=true\nrelay_protocol=auto\n"));
    ASSERT_TRUE(api_set(*end, fmt::format("{}addressinfo=3.7.0,false,None,{},{},public,none,none\n",
                                          peer_lines(peer), own_address(peer),
                                          end == &rig.a ? relays.b : relays.a)));
  }
  // Whether `end` sends to the other straight from its own socket to the
  // other's own address, by its device status.
  const auto direct = [&](const RigEnd& end) {
    return get_value(end, "endpoint") == own_address(other(end)).to_string() &&
           get_value(end, "is_relayed_addr") == "false";
  };
  // The first pings bring the tunnel up; its probes then find the direct way.
  const auto pings = [&](const RigEnd& from) {
    return from.ns.exec(fmt::format("ping -c 1 -W 1 {}", other(from).overlay.to_string())).status ==
           0;
  };
  ASSERT_TRUE(eventually([&] { return pings(rig.a) && pings(rig.b); }, seconds(30), kPoll));
  ASSERT_TRUE(eventually([&] { return direct(rig.a) && direct(rig.b); }, seconds(30), kPoll))
      << "a: " << get_value(rig.a, "endpoint") << " relayed " << get_value(rig.a, "is_relayed_addr")
      << ", b: " << get_value(rig.b, "endpoint") << " relayed "
      << get_value(rig.b, "is_relayed_addr");

  // Pings both ways every 0.1 s for the rest of the test: the loss, 30 s for
  // the way round it, 20 s measured, then 10 s after the heal.
  constexpr auto kLoss = seconds(50);
  constexpr auto kHealed = seconds(10);
  constexpr auto kPings = kLoss + kHealed + seconds(1);
  std::string ab_output;
  std::string ba_output;
  const auto pinged_at = Clock::now();
  const auto pinger = [&kPings](const RigEnd& from, const RigEnd& to, std::string& output) {
    output = from.ns
                 .exec(fmt::format("ping -n -i 0.1 -W 1 -w {} {}", kPings.count(),
                                   to.overlay.to_string()),
                       kPings + seconds(10))
                 .output;
  };
  std::thread ab(pinger, std::cref(rig.a), std::cref(rig.b), std::ref(ab_output));
  std::thread ba(pinger, std::cref(rig.b), std::cref(rig.a), std::ref(ba_output));

  std::this_thread::sleep_for(seconds(2));
  const RigEnd& cut = GetParam() == Dead::AToB ? rig.a : rig.b;
  const std::string rule = fmt::format("from {} to {} prohibit pref 100", cut.lan,
                                       other(cut).lan);
  ASSERT_EQ(rig.middle->exec("ip rule add " + rule).status, 0);
  const auto lost_at = Clock::now();
  // Each device's path (direct or not) every 250 ms from 30 s after the
  // loss to its end.
  std::this_thread::sleep_until(lost_at + seconds(30));
  std::vector<bool> a_direct;
  std::vector<bool> b_direct;
  while (Clock::now() < lost_at + kLoss) {
    a_direct.push_back(direct(rig.a));
    b_direct.push_back(direct(rig.b));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const bool cut_direct_at_the_end = direct(cut);
  ASSERT_EQ(rig.middle->exec("ip rule del " + rule).status, 0);
  const auto healed_at = Clock::now();
  const bool both_direct =
      eventually([&] { return direct(rig.a) && direct(rig.b); }, kHealed, kPoll);
  const auto direct_after = Clock::now() - healed_at;
  ab.join();
  ba.join();

  // The pings of `output` sent from `from` to `to` (less three at each end
  // for the clock's slack): how many went unanswered, and how many there were.
  // ping sends a little less often than asked: its own statistics give the
  // pace.
  const auto lost = [&](const std::string& output, Clock::time_point from, Clock::time_point to) {
    const double interval = ping_interval_ms(output);
    if (interval <= 0) return std::pair(-1, 0);
    const auto seq_at = [&](Clock::time_point t) {
      return static_cast<int>(
                 std::chrono::duration<double, std::milli>(t - pinged_at).count() / interval) +
             1;
    };
    const std::set<int> seqs = answered_seqs(output);
    int n = 0;
    const int first = seq_at(from) + 3;
    const int last = seq_at(to) - 3;
    for (int seq = first; seq < last; ++seq) n += seqs.count(seq) == 0;
    return std::pair(n, std::max(last - first, 0));
  };
  const auto changes = [](const std::vector<bool>& path) {
    size_t n = 0;
    for (size_t i = 1; i < path.size(); ++i) n += path[i] != path[i - 1];
    return n;
  };
  const auto [ab_lost, ab_sent] = lost(ab_output, lost_at + seconds(30), lost_at + kLoss);
  const auto [ba_lost, ba_sent] = lost(ba_output, lost_at + seconds(30), lost_at + kLoss);
  EXPECT_GE(ab_lost, 0) << ab_output;
  EXPECT_GE(ba_lost, 0) << ba_output;
  EXPECT_GT(ab_sent, 150);
  EXPECT_GT(ba_sent, 150);
  EXPECT_LE(ab_lost * 100, ab_sent) << ab_output;
  EXPECT_LE(ba_lost * 100, ba_sent) << ba_output;
  EXPECT_LE(changes(a_direct), 1u);
  EXPECT_LE(changes(b_direct), 1u);
  EXPECT_FALSE(cut_direct_at_the_end);
  EXPECT_TRUE(both_direct);
  // The way back: every ping from the heal to the last second answered.
  const auto back_ab = lost(ab_output, healed_at, pinged_at + kPings - seconds(1));
  const auto back_ba = lost(ba_output, healed_at, pinged_at + kPings - seconds(1));
  EXPECT_GT(back_ab.second, 50);
  EXPECT_GT(back_ba.second, 50);
  EXPECT_EQ(back_ab.first, 0) << ab_output;
  EXPECT_EQ(back_ba.first, 0) << ba_output;
  std::printf("[ one-way loss ] lost from 30 s on: a->b %d of %d, b->a %d of %d; direct %.1f s "
              "after the heal\n",
              ab_lost, ab_sent, ba_lost, ba_sent,
              std::chrono::duration<double>(direct_after).count());
}

INSTANTIATE_TEST_SUITE_P(Directions, TurnMeshOneWay, ::testing::Values(Dead::AToB, Dead::BToA),
                         [](const ::testing::TestParamInfo<Dead>& info) {
                           return info.param == Dead::AToB ? "AToB" : "BToA";
                         });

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
