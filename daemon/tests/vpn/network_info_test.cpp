/*
 * Checks how a VPN's state becomes the network report shown as JSON. Tests fill the VPN's fields,
 * peer statistics and configured peers by hand, let collate_statistics gather them into a
 * NetworkInfo, and compare either that structure or the text network_info_json makes of it. A
 * peer's statistics and its configuration are joined by EndpointId, so both sides of a case must
 * use the same id(n).
 */
#include "daemon/src/vpn/network_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using glenwick::noise::AddressType;
using glenwick::noise::PathType;
using glenwick::noise::PeerAddressInfo;

using testing::net;
// The text must parse, since the result is dereferenced unchecked; use it for literals.
common::SocketAddress sock(const char* text) { return *common::SocketAddress::parse(text); }

// Ids differ in their last byte alone, so they order by n.
EndpointId id(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[15] = n;
  return EndpointId(bytes);
}

// The clock must stay declared above vpn: members are initialised in declaration order, and
// environment() hands the clock's address to the VPN while vpn is being built.
struct NetworkInfoRig {
  common::FakeClock clock;
  VPN vpn{environment(), DeviceClient{}};

  VpnEnvironment environment() {
    VpnEnvironment e;
    e.clock = &clock;
    return e;
  }

  // A peer in the statistics, without an address record.
  PeerStats& add_peer(uint8_t n, std::string name) {
    PeerStats& stats = vpn.peer_stats[id(n)];
    stats.endpoint_id = id(n);
    stats.endpoint_name = std::move(name);
    return stats;
  }
  // On a failed collation or serialisation this records the failure and returns an empty string,
  // so the caller's comparison fails as well instead of a missing value being dereferenced.
  std::string json() {
    auto info = vpn.collate_statistics();
    EXPECT_TRUE(info);
    if (!info) return {};
    auto text = network_info_json(*info);
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
  }
};

TEST(NetworkInfo, GoldenJsonKeepsKeyOrder) {
  NetworkInfoRig rig;
  rig.vpn.host_name = "node-a";
  // Trailing dots are stripped from the suffix, however many there are: the report says
  // "mesh.example".
  rig.vpn.dns = "mesh.example...";
  rig.vpn.interface_address = InterfaceAddress{*common::IpAddress::parse("100.64.0.1"), 10};
  rig.vpn.lan_ip = common::IpAddress::parse("192.168.1.1");
  rig.vpn.public_address = sock("[2001:db8::1]:40000");
  rig.vpn.relay_protocol = "auto";
  // Peer 2 is listed as an exit node and also carries the default route, which gives it both exit
  // flags in the report; the local node's own flag stays false.
  rig.vpn.exit_nodes.exit_node_peers = {id(2)};
  rig.vpn.subnets.routes[netutils::Subnet()] = SubnetRoute{false, true, id(2), false};

  // Peer 2: reached through its relay address from this endpoint's direct
  // path; an exposure another peer carries now is a fail-over.
  PeerStats& two = rig.add_peer(2, "gw");
  two.addressinfo = PeerAddressInfo::create(
      std::nullopt, std::nullopt, sock("198.51.100.7:3478"), AddressType::Relay,
      AddressType::Relay, PathType::Direct, glenwick::noise::ProtocolVersion{3, 9, 0}, false,
      rig.clock.wall_now());
  ConfigPeer& configured = rig.vpn.config_peers[id(2)];
  configured.endpoint_id = id(2);
  configured.allowed_ips_from_config = {net("10.8.0.0/16"), net("100.64.0.2/32"),
                                        net("192.168.5.0/24")};
  configured.allowed_ips_for_routing = {net("192.168.5.0/24"), net("100.64.0.2/32")};

  // The comparison is on the raw text, so a changed key order fails it even when the values agree.
  EXPECT_EQ(rig.json(),
            R"({"local":{"hostname":"node-a","dns_suffix":"mesh.example","ovl_ip":"100.64.0.1",)"
            R"("local_ip":"192.168.1.1","public_ip_and_port":"[2001:db8::1]:40000",)"
            R"("relay_protocol":"Auto","is_exit_node":false},)"
            R"("peers":[{"name":"gw","endpoint":"198.51.100.7:3478","remote_connection":"Relay",)"
            R"("local_connection":"Direct","ovl_address":{"ip":"100.64.0.2","cidr":32},)"
            R"("subnets":[{"ip":"192.168.5.0","cidr":24},{"ip":"100.64.0.2","cidr":32}],)"
            R"("failovers":[{"ip":"10.8.0.0","cidr":16}],"is_exit_node":true,)"
            R"("is_active_exit_node":true}]})");
}

TEST(NetworkInfo, EmptyRecordAndAbsentValues) {
  NetworkInfoRig rig;
  // Nothing but dots leaves an empty suffix, not null.
  rig.vpn.dns = "...";
  rig.vpn.relay_protocol = "none";
  rig.add_peer(1, "solo");  // no address record, no configured peer
  EXPECT_EQ(rig.json(),
            R"({"local":{"hostname":"","dns_suffix":"","ovl_ip":null,"local_ip":null,)"
            R"("public_ip_and_port":null,"relay_protocol":"None","is_exit_node":false},)"
            R"("peers":[{"name":"solo","endpoint":"","remote_connection":"Direct",)"
            R"("local_connection":"Direct","ovl_address":{"ip":"0.0.0.0","cidr":32},)"
            R"("subnets":[],"failovers":[],"is_exit_node":false,"is_active_exit_node":false}]})");

  rig.vpn.peer_stats.clear();
  EXPECT_NE(rig.json().find(R"("peers":[]})"), std::string::npos);

  // Invalid statistics give no report at all, which differs from valid statistics with no peers,
  // reported just above as an empty list.
  rig.vpn.peer_stats_valid = false;
  EXPECT_FALSE(rig.vpn.collate_statistics());
}

TEST(NetworkInfo, OvlAddressIsTheFirstRoutedEntryInsideTheSharedRange) {
  const struct {
    std::vector<const char*> routing;
    const char* ovl;
  } cases[] = {
      {{"10.0.0.0/8", "192.168.0.0/16"}, "0.0.0.0/32"},
      {{"100.63.255.255/32", "100.128.0.1/32"}, "0.0.0.0/32"},  // just outside /10
      {{"fd00::1/128", "100.127.0.9/32", "100.64.0.9/32"}, "100.127.0.9/32"},
      {{"100.64.0.0/10"}, "100.64.0.0/10"},
  };
  for (const auto& c : cases) {
    NetworkInfoRig rig;
    rig.add_peer(1, "p");
    ConfigPeer& configured = rig.vpn.config_peers[id(1)];
    for (const char* text : c.routing) configured.allowed_ips_for_routing.push_back(net(text));
    const auto info = rig.vpn.collate_statistics();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->peers.at(0).ovl_address.to_string(), c.ovl) << c.routing.front();
    // Picking the overlay address does not take it out of the subnets: every routed entry is still
    // listed.
    EXPECT_EQ(info->peers.at(0).subnets.size(), c.routing.size());
  }
}

// Matching is case-sensitive and does not trim. Text that is not recognised falls back to None, so
// the report's own spelling "Auto" is not accepted as input.
TEST(NetworkInfo, RelayProtocolTextIsExact) {
  const struct {
    const char* text;
    RelayProtocol protocol;
  } cases[] = {{"udp", RelayProtocol::Udp}, {"auto", RelayProtocol::Auto},
               {"none", RelayProtocol::None}, {"UDP", RelayProtocol::None},
               {"Auto", RelayProtocol::None}, {"udp ", RelayProtocol::None},
               {"", RelayProtocol::None}};
  for (const auto& c : cases) EXPECT_EQ(relay_protocol_from_text(c.text), c.protocol) << c.text;
}

// Equal lower-cased names keep their incoming order, hence Alpha (id 2) before alpha (id 3).
// "alph" is a prefix of "alpha" and goes first. Non-ASCII letters are lower-cased too and follow
// the ASCII ones: "ärger", then the Greek names.
TEST(NetworkInfo, PeersSortStablyByLowerCasedName) {
  NetworkInfoRig rig;
  // The statistics yield peers in EndpointId order: Alpha before alpha.
  rig.add_peer(1, "beta");
  rig.add_peer(2, "Alpha");
  rig.add_peer(3, "alpha");
  rig.add_peer(4, "ALPH");
  rig.add_peer(5, "ΟΔΟΣ");   // capital sigma at the end lower-cases to final sigma
  rig.add_peer(6, "οδοσ");   // medial sigma: sorts after the final one
  rig.add_peer(7, "Ärger");
  const auto info = rig.vpn.collate_statistics();
  ASSERT_TRUE(info);
  std::vector<std::string> names;
  for (const auto& p : info->peers) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ALPH", "Alpha", "alpha", "beta", "Ärger", "ΟΔΟΣ",
                                             "οδοσ"}));
}

// The byte 0xff cannot occur in UTF-8, so the JSON cannot be written. The failure must come back
// as an error result, not as an exception out of network_info_json.
TEST(NetworkInfo, NameThatIsNotUtf8FailsTheJson) {
  NetworkInfo info;
  PeerNetworkInfo peer;
  peer.name = "bad\xff";
  info.peers.push_back(peer);
  EXPECT_FALSE(network_info_json(info));
}

}  // namespace
}  // namespace wendral::vpn
