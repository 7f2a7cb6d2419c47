/*
 * Checks how route sets are worked out and how changes to them become `ip` batch commands, with a
 * recording runner in place of the real one. A set is built first; install_route_set then compares
 * it with the caller's installed list, runs the difference and updates that list. The list is the
 * state carried between calls, so several tests pass the same one again to see what a second
 * update does. In the recorded adds the last argument goes with the metric: 20 when true,
 * 2147483647 when false.
 */
#include "daemon/src/vpn/routes.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using netutils::IpNetwork;
using netutils::RouteSet;

using testing::net;
using testing::texts;

// Records each batch line as the `ip` command it stands for, and the command
// lines run; batch lines holding a word of `failing` fail as `ip -force
// -batch` reports them.
struct RecordingRunner {
  std::vector<std::string> lines;
  std::vector<std::string> commands;
  std::set<std::string> failing;
  // The lambda captures this, so a copied or moved recorder would go on writing to the original
  // object. Keep the recorder in place while it is used.
  RouteCommandRunner runner = [this](std::string_view command, std::string_view input)
      -> ExResult<routing_linux::CommandOutcome> {
    commands.emplace_back(command);
    routing_linux::CommandOutcome outcome;
    size_t number = 0;
    while (!input.empty()) {
      const std::string_view line = input.substr(0, input.find('\n'));
      // A last line without a newline makes the length plus one exceed what is left, so min keeps
      // remove_prefix within the view.
      input.remove_prefix(std::min(input.size(), line.size() + 1));
      lines.push_back("ip " + std::string(line));
      // Raised before the check so that numbering starts at 1: a failure on the second line reads
      // "Command failed -:2".
      ++number;
      for (const auto& word : failing) {
        if (line.find(word) != std::string_view::npos) {
          // One bad line sets the exit code for the whole batch, but the loop goes on, so later
          // lines still run. Only the error text tells which line failed.
          outcome.status.code = 1;
          outcome.errors += "RTNETLINK answers: No such device\nCommand failed -:" +
                            std::to_string(number) + "\n";
        }
      }
    }
    return outcome;
  };
  // The target points at this recorder's runner, so it must not outlive the recorder.
  RouteTarget target(std::string dev = "wg27", bool external = false) {
    return {std::move(dev), external, &runner};
  }
};

ConfigPeer peer(std::vector<const char*> routed, bool exit_node = false) {
  ConfigPeer p;
  for (const char* r : routed) p.allowed_ips_for_routing.push_back(net(r));
  p.is_exit_node = exit_node;
  return p;
}

TEST(Routes, LowPrioritySetSkipsOwnAddressAndExitRoute) {
  ConfigPeers peers;
  peers[EndpointId{}] = peer({"100.64.0.5/32", "192.168.10.0/24", "fd00::/8"});
  EndpointId exit_id = *EndpointId::parse("00000000-0000-0000-0000-000000000002");
  peers[exit_id] = peer({"100.64.0.6/32", "0.0.0.0/0", "10.9.0.0/16"}, true);
  EXPECT_EQ(texts(low_priority_set(peers, false).prefixes()),
            (std::vector<std::string>{"10.9.0.0/16", "100.64.0.0/10", "192.168.10.0/24"}));
  EXPECT_EQ(texts(low_priority_set(peers, true).prefixes()),
            (std::vector<std::string>{"10.9.0.0/16", "100.64.0.0/10", "192.168.10.0/24",
                                      "224.0.0.0/4"}));
}

TEST(Routes, InstalledListFollowsAndOnlyTheDifferenceRuns) {
  RecordingRunner rec;
  std::vector<IpNetwork> installed;
  const RouteSet v6(common::IpFamily::kV6);
  ConfigPeers peers;
  // The installed list starts empty, so both routes count as new.
  install_route_set(rec.target(), low_priority_set(peers, true), v6, installed, false);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "ip route replace 100.64.0.0/10 dev wg27 metric 2147483647",
                           "ip route replace 224.0.0.0/4 dev wg27 metric 2147483647"}));
  rec.lines.clear();
  install_route_set(rec.target(), low_priority_set(peers, true), v6, installed, false);
  EXPECT_TRUE(rec.lines.empty());  // unchanged: nothing runs
  install_route_set(rec.target(), low_priority_set(peers, false), v6, installed, false);
  EXPECT_EQ(rec.lines, std::vector<std::string>{"ip route del 224.0.0.0/4 dev wg27"});
  EXPECT_EQ(texts(installed), std::vector<std::string>{"100.64.0.0/10"});
}

// The probe: 2,000 exit-node exclusions become some 40,000 route changes,
// all in one process; a batch that could not run fails every add.
TEST(Routes, OneUpdateIsOneBatch) {
  RecordingRunner rec;
  std::vector<IpNetwork> exclusions;
  for (uint32_t i = 0; i < 2000; ++i) {
    // The step is about 2^32 / 2000, which spreads the hosts over the IPv4 space without wrapping:
    // the last value is 4,292,830,862. Scattered hosts share few prefixes, so the remaining routes
    // are many.
    exclusions.push_back(IpNetwork::host(common::IpAddress::v4(12345u + i * 2147483u)));
  }
  ExitRouteInputs in;
  // Only a pointer is stored, so the vector has to live until the sets are built.
  in.exclusions = &exclusions;
  const RouteSets sets = high_priority_sets(true, in);
  std::vector<IpNetwork> installed;
  install_route_set(rec.target(), sets.v4, sets.v6, installed, true);
  EXPECT_EQ(rec.commands, std::vector<std::string>{"ip -force -batch -"});
  EXPECT_GT(rec.lines.size(), 30'000u);
  EXPECT_EQ(installed.size(), rec.lines.size() + 1);  // ::/0 is only logged

  // Returns an error in place of an outcome, so there are no line numbers to tell which adds
  // failed.
  RouteCommandRunner broken = [](std::string_view, std::string_view)
      -> ExResult<routing_linux::CommandOutcome> { return ex(ExceptionType(19), "no ip"); };
  std::vector<IpNetwork> none;
  install_route_set({"wg27", false, &broken}, low_priority_set({}, true),
                    RouteSet(common::IpFamily::kV6), none, false);
  // Nothing may be listed as installed here, or the next update would take the routes as present
  // and not add them.
  EXPECT_TRUE(none.empty());
}

TEST(Routes, ExitRoutesAroundTheProbeAddressThenRemoved) {
  RecordingRunner rec;
  std::vector<IpNetwork> installed;
  const RouteSets with_exit = high_priority_sets(true, ExitRouteInputs{});
  EXPECT_TRUE(with_exit.v6.prefixes() == std::vector<IpNetwork>{net("::/0")});
  install_route_set(rec.target(), with_exit.v4, with_exit.v6, installed, true);
  // 32 IPv4 prefixes plus ::/0, which is only logged.
  ASSERT_EQ(installed.size(), 33u);
  ASSERT_EQ(rec.lines.size(), 32u);
  for (const auto& line : rec.lines) {
    EXPECT_TRUE(line.starts_with("ip route replace ")) << line;
    EXPECT_TRUE(line.ends_with(" dev wg27 metric 20")) << line;
  }
  EXPECT_EQ(rec.lines.front(), "ip route replace 0.0.0.0/5 dev wg27 metric 20");
  rec.lines.clear();
  const RouteSets without = high_priority_sets(false, ExitRouteInputs{});
  install_route_set(rec.target(), without.v4, without.v6, installed, true);
  // The list held 33 entries, but ::/0 was never installed by a command, so it leaves the list
  // without one.
  EXPECT_EQ(rec.lines.size(), 32u);
  for (const auto& line : rec.lines) EXPECT_TRUE(line.starts_with("ip route del ")) << line;
  EXPECT_TRUE(installed.empty());
}

TEST(Routes, ExitRouteExclusionsLeavePeersServicesAndConfiguredNetworksOut) {
  ConfigPeers peers;
  ConfigPeer same_nat = peer({"100.64.0.5/32"});
  // Shares its public address with in.public_address below but not its port (40000 against 1), so
  // the match goes by address alone. That match is why its LAN address is excluded too.
  same_nat.addressinfo.public_addr_v4 = common::SocketAddress::parse("198.51.100.7:40000");
  same_nat.addressinfo.lan_addr_v4 = common::SocketAddress::parse("192.168.1.20:51820");
  peers[EndpointId{}] = same_nat.clone();
  ConfigPeer elsewhere = peer({"100.64.0.6/32"});
  elsewhere.addressinfo.public_addr_v4 = common::SocketAddress::parse("203.0.113.9:40000");
  elsewhere.addressinfo.lan_addr_v4 = common::SocketAddress::parse("192.168.7.7:51820");
  peers[*EndpointId::parse("00000000-0000-0000-0000-000000000002")] = std::move(elsewhere);
  StunServerMap stun;
  stun[*common::SocketAddress::parse("192.0.2.50:3478")] = Credentials{};
  stun[*common::SocketAddress::parse("[2001:db8::50]:3478")] = Credentials{};
  const std::vector<IpNetwork> configured{net("172.16.0.0/12")};
  ExitRouteInputs in;
  in.host_services = {net("192.168.1.1/32")};
  in.stun_servers = &stun;
  in.peers = &peers;
  in.public_address = common::SocketAddress::parse("198.51.100.7:1");
  in.exclusions = &configured;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const RouteSets sets = high_priority_sets(true, in);
  EXPECT_TRUE(sink->contains("Excluding v6 subnet 2001:db8::50/128"));
  RouteSet expected = RouteSet::full(common::IpFamily::kV4);
  for (const char* out : {"192.168.1.1/32", "192.0.2.50/32", "198.51.100.7/32",
                          "192.168.1.20/32", "203.0.113.9/32", "10.254.254.254/32",
                          "172.16.0.0/12"}) {
    expected.remove(net(out));
  }
  EXPECT_EQ(sets.v4.prefixes(), expected.prefixes());
  // The LAN address of a peer behind another NAT stays inside.
  expected.remove(net("192.168.7.7/32"));
  EXPECT_NE(sets.v4.prefixes(), expected.prefixes());
  // ::/0 without the one IPv6 STUN host leaves one prefix for each length from /1 to /128.
  EXPECT_EQ(sets.v6.prefixes().size(), 128u);
}

TEST(Routes, FailedAddIsRetriedAndRefusedTargetsRunNothing) {
  RecordingRunner rec;
  rec.failing = {"224.0.0.0/4"};
  std::vector<IpNetwork> installed;
  const RouteSet v6(common::IpFamily::kV6);
  const RouteSet low = low_priority_set({}, true);
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  install_route_set(rec.target(), low, v6, installed, false);
  EXPECT_TRUE(sink->contains("add_route failed: 224.0.0.0/4 dev wg27 metric 2147483647"));
  // Only the add that worked is recorded, so the next update sees the other route as missing and
  // tries that one alone.
  EXPECT_EQ(texts(installed), std::vector<std::string>{"100.64.0.0/10"});
  rec.lines.clear();
  rec.failing.clear();
  install_route_set(rec.target(), low, v6, installed, false);
  EXPECT_EQ(rec.lines, std::vector<std::string>{
                           "ip route replace 224.0.0.0/4 dev wg27 metric 2147483647"});
  EXPECT_EQ(installed.size(), 2u);

  // Externally managed: no command, the list still follows.
  rec.lines.clear();
  std::vector<IpNetwork> external;
  // With the external flag set, the list ends up the same as if the commands had run.
  install_route_set(rec.target("wg27", true), low, v6, external, false);
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_EQ(external, installed);
  // An interface name that is not one plain word: nothing runs, nothing is recorded.
  std::vector<IpNetwork> refused;
  // The name becomes part of a batch line, where "wg0 table 5" would be read as a device followed
  // by further route arguments.
  install_route_set(rec.target("wg0 table 5"), low, v6, refused, false);
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace wendral::vpn
