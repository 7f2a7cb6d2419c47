/*
 * Checks how a map of configured peers turns into subnet routes, by running
 * subnets_behind_endpoints_update and then commit_subnet_exposers on a prepared state. The update
 * returns the subnets that have several exposers; the commit takes that result by move, so the
 * tests look at it before handing it over. Afterwards they compare the state's routes,
 * multi_exposed, subnet_latency and exposure_changed_peers, and the table test also compares the
 * log. The small helpers build the peer maps and the two kinds of route the table uses.
 */
#include "daemon/src/vpn/subnets_behind_endpoints.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using testing::PeerRig;

using testing::net;

// Keys the map by the endpoint id made from each number, so a number listed twice keeps only its
// later entry. An empty list gives an empty map, which the table uses for "nobody exposes
// anything".
ConfigPeers peers_of(const std::vector<std::pair<int, std::vector<const char*>>>& list) {
  ConfigPeers out;
  for (const auto& [n, networks] : list) {
    ConfigPeer p;
    p.endpoint_id = PeerRig::id(n);
    // net dereferences the parse result unchecked, so each text must be a valid network.
    for (const char* text : networks) p.allowed_ips_from_config.push_back(net(text));
    out.insert_or_assign(p.endpoint_id, std::move(p));
  }
  return out;
}

// sole and chosen set the two flags to opposite values: a route exists either because one peer
// alone exposes the subnet or because one was picked among several.
SubnetRoute sole(int n) { return {.sole_exposer = true, .latency_chosen = false, .via = PeerRig::id(n)}; }
SubnetRoute chosen(int n) {
  return {.sole_exposer = false, .latency_chosen = true, .via = PeerRig::id(n)};
}

TEST(SubnetsBehindEndpoints, UpdateAndCommitTransitions) {
  const std::string id1 = PeerRig::id(1).to_string();
  const std::string id2 = PeerRig::id(2).to_string();
  // In the format string the doubled braces print as literal ones, so the result reads "{first,
  // second}" with the debug text of each id.
  const std::string both =
      fmt::format("{{{}, {}}}", PeerRig::id(1).debug_text(), PeerRig::id(2).debug_text());
  struct Case {
    const char* name;
    // Seeds the fresh state with what an earlier pass would have left behind.
    std::function<void(SubnetsBehindEndpoints&)> before;
    ConfigPeers peers;
    // Number of the peer passed as the unresponsive exit node; empty passes none.
    std::optional<int> unresponsive_exit;
    const char* subnet;
    std::optional<SubnetRoute> route;  // of `subnet` afterwards
    bool multi;                        // `subnet` returned and committed
    std::string log;                   // the one Info/Debug line, or empty
    // The exact set expected in exposure_changed_peers, so an additional peer fails the case too.
    std::set<EndpointId> changed;
  };
  const Case cases[] = {
      {"two exposers, no route", [](auto&) {}, peers_of({{1, {"10.1.0.0/16"}}, {2, {"10.1.0.0/16"}}}),
       {}, "10.1.0.0/16", std::nullopt, true, "", {}},
      {"first unique", [](auto&) {}, peers_of({{1, {"192.168.5.0/24"}}}), {}, "192.168.5.0/24",
       sole(1), false, fmt::format("New unique subnet 192.168.5.0/24 behind peer {}", id1), {}},
      {"a second exposer",
       [](auto& s) { s.routes[net("192.168.5.0/24")] = sole(1); },
       peers_of({{1, {"192.168.5.0/24"}}, {2, {"192.168.5.0/24"}}}), {}, "192.168.5.0/24",
       chosen(1), true,
       fmt::format("Subnet 192.168.5.0/24 is now being routed via {} and is exposed by {}", id1,
                   both),
       {}},
      {"moved to another single peer",
       [](auto& s) { s.routes[net("192.168.5.0/24")] = sole(1); },
       peers_of({{2, {"192.168.5.0/24"}}}), {}, "192.168.5.0/24", sole(2), false,
       fmt::format("Subnet 192.168.5.0/24 is now exposed by {} (previously exposed by {})", id2,
                   id1),
       {}},
      {"unchanged sole exposer",
       [](auto& s) { s.routes[net("192.168.5.0/24")] = sole(1); },
       peers_of({{1, {"192.168.5.0/24"}}}), {}, "192.168.5.0/24", sole(1), false, "", {}},
      {"unresponsive exit node", [](auto&) {}, peers_of({{1, {"0.0.0.0/0"}}}), 1, "0.0.0.0/0",
       std::nullopt, false, "", {}},
      {"exit node as a unique subnet", [](auto&) {}, peers_of({{1, {"0.0.0.0/0"}}}), {},
       "0.0.0.0/0", sole(1), false,
       fmt::format("New unique subnet 0.0.0.0/0 behind peer {}", id1), {}},
      {"sole exposer gone",
       [](auto& s) { s.routes[net("192.168.5.0/24")] = sole(1); }, peers_of({}),
       {}, "192.168.5.0/24", std::nullopt, false,
       "Subnet 192.168.5.0/24 is no longer exposed by any peers (or this Endpoint now exposes it)",
       {PeerRig::id(1)}},
      {"several exposers down to one",
       [](auto& s) {
         s.multi_exposed[net("10.1.0.0/16")] = {PeerRig::id(1), PeerRig::id(2)};
         // The routed peer 1 is the one that leaves, so the route has to move to peer 2, and both
         // former exposers are expected as changed.
         s.routes[net("10.1.0.0/16")] = chosen(1);
       },
       peers_of({{2, {"10.1.0.0/16"}}}), {}, "10.1.0.0/16", sole(2), false,
       fmt::format("Subnet 10.1.0.0/16 is now only exposed by {}", id2),
       {PeerRig::id(1), PeerRig::id(2)}},
      {"several exposers down to none",
       [](auto& s) {
         s.multi_exposed[net("10.1.0.0/16")] = {PeerRig::id(1), PeerRig::id(2)};
         // The route goes via peer 2, and only that peer is expected as changed although peer 1
         // stops exposing the subnet as well.
         s.routes[net("10.1.0.0/16")] = chosen(2);
         // Gives the subnet a latency entry, so that the later check proves the entry is removed
         // and not merely absent from the start.
         s.subnet_latency[net("10.1.0.0/16")].record(PeerRig::id(2), common::Millis(5));
       },
       peers_of({}), {}, "10.1.0.0/16", std::nullopt, false,
       "Subnet 10.1.0.0/16 is no longer exposed by any peers (or this Endpoint now exposes it)",
       {PeerRig::id(2)}},
  };
  // One sink serves the whole table; it is cleared for each case so that the line count belongs to
  // that case alone.
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  for (const Case& c : cases) {
    sink->clear();
    SubnetsBehindEndpoints state;
    c.before(state);
    std::optional<EndpointId> unresponsive;
    if (c.unresponsive_exit) unresponsive = PeerRig::id(*c.unresponsive_exit);
    SubnetExposers result = subnets_behind_endpoints_update(state, c.peers, unresponsive);
    EXPECT_EQ(result.contains(net(c.subnet)), c.multi) << c.name;
    commit_subnet_exposers(state, std::move(result));

    const auto route = state.routes.find(net(c.subnet));
    // Fatal on a mismatch, because the checks below dereference the iterator whenever a route is
    // expected.
    ASSERT_EQ(route != state.routes.end(), c.route.has_value()) << c.name;
    if (c.route) {
      EXPECT_EQ(route->second.via, c.route->via) << c.name;
      EXPECT_EQ(route->second.sole_exposer, c.route->sole_exposer) << c.name;
      EXPECT_EQ(route->second.latency_chosen, c.route->latency_chosen) << c.name;
    }
    EXPECT_EQ(state.multi_exposed.contains(net(c.subnet)), c.multi) << c.name;
    // Latency data may exist only for a subnet with several exposers; for those, having none yet
    // is accepted too.
    EXPECT_FALSE(state.subnet_latency.contains(net(c.subnet)) && !c.multi) << c.name;
    EXPECT_EQ(state.exposure_changed_peers, c.changed) << c.name;
    const auto lines = sink->lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0].message);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].message, c.log) << c.name;
      EXPECT_EQ(lines[0].target, kSubnetTarget);
    }
  }
}

TEST(SubnetsBehindEndpoints, CommitDropsTheMeasurementsOfALeavingExposer) {
  SubnetsBehindEndpoints state;
  const auto subnet = net("10.1.0.0/16");
  // Peer 2 has no measurement, so the one entry left at the end can only be peer 1's.
  state.multi_exposed[subnet] = {PeerRig::id(1), PeerRig::id(2), PeerRig::id(3)};
  state.subnet_latency[subnet].record(PeerRig::id(1), common::Millis(5));
  // 45 ms falls in class 4 and the 5 ms above in class 0, so the two peers share no class.
  state.subnet_latency[subnet].record(PeerRig::id(3), common::Millis(45));
  // Peers 1 and 2 still expose the subnet, so its latency entry survives and only peer 3's part
  // has to go.
  auto result = subnets_behind_endpoints_update(
      state, peers_of({{1, {"10.1.0.0/16"}}, {2, {"10.1.0.0/16"}}}), std::nullopt);
  commit_subnet_exposers(state, std::move(result));
  const SubnetLatency& latency = state.subnet_latency.at(subnet);
  EXPECT_EQ(latency.latency.size(), 1u);
  EXPECT_EQ(latency.classes.size(), 1u);  // class 4 went with its last peer
  EXPECT_EQ(latency.classes.begin()->first, 0);
}

}  // namespace
}  // namespace wendral::vpn
