/*
 * Tests the pass that decides which peer carries a subnet or the default route. Each test writes
 * the VPN's state directly, such as the peers exposing a subnet, the current route and the
 * measured latencies, then runs passes and reads back routes and log lines. ExitRig bundles that
 * state with a fake clock, which moves only when a test advances it, and a seeded random source,
 * so that runs repeat. A change of carrier can send aliveness polling to the device, so the rig
 * also runs a FakeDeviceApi.
 */
#include "daemon/src/vpn/exit_node.h"

#include "daemon/src/vpn/peer_keys.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/fake_device_api.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using testing::FakeDeviceApi;
using testing::PeerRig;

using testing::net;
const netutils::Subnet kSubnet = net("10.1.0.0/16");
const netutils::Subnet kDefault{};

// A VPN on a fake device with configured peers 1..count (each with a
// certificate key, so aliveness polling reaches the device).
struct ExitRig {
  // The order of the members matters: the device needs the directory, and the VPN keeps pointers
  // to the clock and the random source, so these are built before it and destroyed after it.
  common::testing::TempDir dir;
  FakeDeviceApi device{dir.path(), "wg25"};
  common::FakeClock clock{common::Seconds(1000), common::Seconds(1'700'000'000)};
  common::DeterministicRandom random{25};
  network::ClientSession client{"exit", clock};
  SessionVpnFields fields;
  VPN vpn{VpnEnvironment{&clock, {}, nullptr, nullptr, &random},
          DeviceClient{"wg25", dir.path().string(), {}}};

  explicit ExitRig(int count) {
    vpn.public_address = common::SocketAddress::parse("198.51.100.1:51820");
    for (int n = 1; n <= count; ++n) {
      ConfigPeer p;
      p.endpoint_id = PeerRig::id(n);
      p.name = "peer-" + std::to_string(n);
      p.cert_public_key = key::decode_base64_key(PeerRig::cert_key(n));
      p.public_key = key::keypair_from_base64(PeerRig::public_key(n)).value();
      vpn.config_peers.insert_or_assign(p.endpoint_id, std::move(p));
    }
  }
  SessionRef session() { return {client, fields, dir.path().string()}; }
  // Creates the peer's entry or overwrites these fields. Peers for which it is not called have no
  // statistics at all, which some tests rely on.
  void stats(int n, std::optional<int64_t> latency_ms,
             FailoverStatus status = FailoverStatus::Alive) {
    PeerStats& s = vpn.peer_stats[PeerRig::id(n)];
    s.endpoint_id = PeerRig::id(n);
    s.endpoint_name = "peer-" + std::to_string(n);
    s.latency_ms = latency_ms;
    s.failover_status = status;
  }
  void manage() { manage_exit_nodes_and_subnet_latency(vpn, session(), {}); }
};

// Neighbouring values pin the limits: 19 ms is class 1 and 20 ms class 2, 889 ms is 9 and 890 ms
// is 10. Five seconds is still class 10, and a negative latency counts as 0.
TEST(ExitNode, LatencyClasses) {
  const struct {
    common::Nanos latency;
    uint8_t expected;
  } cases[] = {{common::Millis(0), 0},   {common::Millis(9), 0},    {common::Millis(19), 1},
               {common::Millis(20), 2},  {common::Millis(889), 9},  {common::Millis(890), 10},
               {common::Seconds(5), 10}, {common::Millis(-3), 0}};
  for (const auto& c : cases) EXPECT_EQ(latency_class(c.latency), c.expected) << c.latency.count();
}

TEST(ExitNode, HostMovesOnlyToAClearlyBetterClass) {
  // One class better is not enough: a host at 19 ms (class 1) stays against 1 ms (class 0). An
  // unresponsive host loses its place whatever the numbers say, even with 5 ms against 300 ms.
  const struct {
    const char* name;
    int64_t host_ms;
    FailoverStatus host_status;
    int64_t candidate_ms;
    int expected_via;
  } cases[] = {
      {"45 ms host against class 2", 45, FailoverStatus::Alive, 25, 1},
      {"45 ms host against class 1", 45, FailoverStatus::Alive, 15, 2},
      {"19 ms host kept", 19, FailoverStatus::Alive, 1, 1},
      {"unresponsive host dropped", 5, FailoverStatus::Unresponsive, 300, 2},
  };
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  for (const auto& c : cases) {
    // The sink outlives the cases, so without this a switch logged by an earlier case would
    // satisfy or break the checks of the next.
    sink->clear();
    ExitRig rig(2);
    rig.vpn.subnets.multi_exposed[kSubnet] = {PeerRig::id(1), PeerRig::id(2)};
    rig.vpn.subnets.routes[kSubnet] = {.latency_chosen = true, .via = PeerRig::id(1)};
    rig.stats(1, c.host_ms, c.host_status);
    rig.stats(2, c.candidate_ms);
    rig.manage();
    EXPECT_EQ(rig.vpn.subnets.routes.at(kSubnet).via, PeerRig::id(c.expected_via)) << c.name;
    const bool moved = c.expected_via != 1;
    EXPECT_EQ(sink->contains("Hosting of subnet 10.1.0.0/16 switching to " +
                             PeerRig::id(2).to_string()),
              moved)
        << c.name;
    if (moved) {
      EXPECT_FALSE(rig.vpn.subnets.routes.at(kSubnet).elected) << c.name;
    }
    if (c.host_status == FailoverStatus::Unresponsive) {
      EXPECT_TRUE(sink->contains("Stop using unresponsive peer " + PeerRig::id(1).to_string() +
                                 " for subnet 10.1.0.0/16"));
      // The old figure must go from both places: a left-over 5 ms would still look better than the
      // 300 ms of the new host.
      EXPECT_FALSE(rig.vpn.peer_stats.at(PeerRig::id(1)).latency_ms.has_value());
      EXPECT_FALSE(rig.vpn.config_peers.at(PeerRig::id(1)).latest_latency.has_value());
    }
  }
}

TEST(ExitNode, TwoExitNodesWaitThenChooseAtRandom) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  ExitRig rig(2);
  rig.vpn.kill_switch = true;
  rig.vpn.exit_nodes.exit_node_peers = {PeerRig::id(1), PeerRig::id(2)};
  rig.vpn.subnets.multi_exposed[kDefault] = {PeerRig::id(1), PeerRig::id(2)};

  rig.manage();
  EXPECT_TRUE(sink->contains("Waiting to send latency poll packets to peer exit nodes"));
  EXPECT_EQ(rig.vpn.subnet_poll_peers.size(), 2u);  // never polled: both due

  // The wait for measurements counts from this time, which the test sets by hand. At 499 ms the
  // pass still waits; one more millisecond makes 500 and ends the wait. No latency was ever
  // recorded, so the choice falls to chance.
  rig.vpn.exit_node_choice_since = rig.clock.wall_now();
  rig.clock.advance(common::Millis(499));
  rig.manage();
  EXPECT_TRUE(sink->contains("Waiting for latency measurements from peer exit nodes"));
  EXPECT_FALSE(rig.vpn.subnets.routes.contains(kDefault));

  rig.clock.advance(common::Millis(1));
  rig.manage();
  ASSERT_TRUE(rig.vpn.subnets.routes.contains(kDefault));
  const SubnetRoute route = rig.vpn.subnets.routes.at(kDefault);
  EXPECT_TRUE(route.latency_chosen);
  EXPECT_TRUE(sink->contains("Random active exit node is " + route.via.to_string()));
  // Put into effect in the same pass: aliveness polling of the chosen node.
  EXPECT_TRUE(sink->contains("Hosting of subnet 0.0.0.0/0 switching to " + route.via.to_string()));
  EXPECT_FALSE(route.elected);
  EXPECT_EQ(sink->count("Random active exit node is "), 1u);
  rig.clock.advance(common::Seconds(1));
  rig.manage();  // the choice stands
  EXPECT_EQ(sink->count("Random active exit node is "), 1u);
  // The sink is never cleared in this test, so a count of one covers all passes: the later one
  // neither drew again nor switched again.
  EXPECT_EQ(sink->count("Hosting of subnet 0.0.0.0/0 switching to "), 1u);
}

TEST(ExitNode, RandomDrawsAreUniform) {
  // Three equal candidates and no host, many times: each is chosen about a
  // third of the time (a modulo-biased or fixed choice would not be).
  std::map<EndpointId, int> chosen;
  common::DeterministicRandom random(7);
  for (int round = 0; round < 150; ++round) {
    ExitRig rig(3);
    rig.vpn.subnets.multi_exposed[kSubnet] = {PeerRig::id(1), PeerRig::id(2), PeerRig::id(3)};
    // Every rig starts from the same seed, so without a new one each round would repeat the same
    // draw. Assigning in place works because the VPN holds a pointer to this member.
    rig.random = common::DeterministicRandom(random.next_u64());
    for (int n = 1; n <= 3; ++n) rig.stats(n, 5);
    rig.vpn.config_peers.clear();  // no aliveness polling: no device traffic
    for (int n = 1; n <= 3; ++n) {
      // The peer statistics and the subnet's own record get the same 5 ms, so that nothing but the
      // draw tells the three apart.
      rig.vpn.subnets.subnet_latency[kSubnet].record(PeerRig::id(n), common::Millis(5));
    }
    rig.manage();
    ++chosen[rig.vpn.subnets.routes.at(kSubnet).via];
  }
  // A peer that was never chosen has no entry and would slip past the loop below. Each is expected
  // about 50 times in 150 rounds; the bound of 25 leaves wide room for chance, and the fixed seed
  // makes the result repeatable.
  ASSERT_EQ(chosen.size(), 3u);
  for (const auto& [id, count] : chosen) EXPECT_GT(count, 25) << id.to_string();
}

TEST(ExitNode, ForgetWithoutStatisticsOnlyDropsTheRoute) {
  ExitRig rig(1);
  rig.vpn.subnets.routes[kSubnet] = {.latency_chosen = true, .via = PeerRig::id(1)};
  // The peer is configured but has no entry in peer_stats, so the call has to cope with the
  // missing statistics and still remove the route.
  forget_peer_latency(rig.vpn, kSubnet, PeerRig::id(1));
  EXPECT_FALSE(rig.vpn.subnets.routes.contains(kSubnet));
  EXPECT_TRUE(rig.device.exchanges().empty());  // aliveness polling untouched
}

TEST(ExitNode, RoutesOfNetworksNoPeerExposesAnyMoreGo) {
  // A first configuration has exit node 1 and peer 2 exposing a LAN; the next
  // one changes them. The exit route (and with it the exit prefixes) goes with
  // the exit node, the kill switch on or off; a network moved to another peer
  // stays routed.
  const netutils::Subnet lan = net("10.9.0.0/24");
  struct Role {
    int peer;
    bool exit_node;
    std::vector<netutils::Subnet> networks;
  };
  const std::vector<Role> first = {{1, true, {kDefault}}, {2, false, {lan}}};
  const struct {
    const char* name;
    bool kill_switch;
    std::vector<Role> second;
    std::optional<int> exit_via;  // afterwards; none: no exit route
    std::optional<int> lan_via;
  } cases[] = {
      {"exit node removed, kill switch off", false, {{1, false, {}}, {2, false, {lan}}}, {}, 2},
      {"exit node removed, kill switch on", true, {{1, false, {}}, {2, false, {lan}}}, {}, 2},
      {"both peers gone", true, {}, {}, {}},
      {"LAN no longer exposed", false, {{1, true, {kDefault}}, {2, false, {}}}, 1, {}},
      {"exit node and LAN swapped", true, {{1, false, {lan}}, {2, true, {kDefault}}}, 2, 1},
  };
  for (const auto& c : cases) {
    ExitRig rig(2);
    rig.vpn.kill_switch = c.kill_switch;
    // Peers not listed in the roles drop out. Each listed one is cloned from the current
    // configuration, so a second configuration can only name peers that the first one kept; at()
    // throws for others.
    const auto configure = [&](const std::vector<Role>& roles) {
      ConfigPeers kept;
      rig.vpn.exit_nodes.exit_node_peers.clear();
      for (const Role& r : roles) {
        ConfigPeer peer = rig.vpn.config_peers.at(PeerRig::id(r.peer)).clone();
        // An exit node shows in three places that must agree: this flag, the exit_node_peers list
        // and the default subnet among its networks.
        peer.is_exit_node = r.exit_node;
        peer.allowed_ips_from_config = r.networks;
        if (r.exit_node) rig.vpn.exit_nodes.exit_node_peers.push_back(peer.endpoint_id);
        kept.insert_or_assign(peer.endpoint_id, std::move(peer));
      }
      // Swapped in only when complete, as the loop reads the old map. The repoll and the pass that
      // follow then both work from the new configuration.
      rig.vpn.config_peers = std::move(kept);
      (void)subnet_latency_repoll(rig.vpn);
      rig.manage();
    };
    configure(first);
    // Both routes must exist first, or their absence after the second configuration would prove
    // nothing.
    ASSERT_TRUE(rig.vpn.subnets.routes.contains(kDefault)) << c.name;
    ASSERT_TRUE(rig.vpn.subnets.routes.contains(lan)) << c.name;
    configure(c.second);
    const auto exit = rig.vpn.subnets.routes.find(kDefault);
    EXPECT_EQ(exit != rig.vpn.subnets.routes.end(), c.exit_via.has_value()) << c.name;
    // The second condition keeps a missing route a failed expectation instead of a dereference of
    // the end iterator.
    if (c.exit_via && exit != rig.vpn.subnets.routes.end()) {
      EXPECT_EQ(exit->second.via, PeerRig::id(*c.exit_via)) << c.name;
    }
    const auto lan_route = rig.vpn.subnets.routes.find(lan);
    EXPECT_EQ(lan_route != rig.vpn.subnets.routes.end(), c.lan_via.has_value()) << c.name;
    if (c.lan_via && lan_route != rig.vpn.subnets.routes.end()) {
      EXPECT_EQ(lan_route->second.via, PeerRig::id(*c.lan_via)) << c.name;
    }
    // The former carriers are queued for the aliveness re-check of the tick.
    if (!c.exit_via) {
      // Peer 1 carried the default route in the first configuration. It must be queued even when
      // it is no longer configured, as in the case where both peers are gone.
      EXPECT_TRUE(rig.vpn.subnets.exposure_changed_peers.contains(PeerRig::id(1))) << c.name;
    }
  }
}

}  // namespace
}  // namespace wendral::vpn
