/*
 * Runs get_peers_from_config against a rig that supplies a session, a key directory and a fake
 * service, and checks which peers a configuration document yields. Document entries go in together
 * with the previous peer map and an ExitNodeState; out come a new map, updated exit-node marks,
 * key files on disk and log lines. The PeerKeyCache tests depend on call order, since each call
 * sees the key files and update times the earlier ones left behind. The last test counts routed
 * networks and sends documents through the service to fetch_config_checked.
 */
#include "daemon/src/vpn/config_peers.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "common/utc_time.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using glenwick::noise::AddressType;
using nlohmann::json;
using testing::PeerRig;

using testing::texts;

// Doubles as a check that the other entries of the document were left out. The result refers into
// the map passed in, so that map has to outlive its use.
const ConfigPeer& only(const ConfigPeers& peers) {
  EXPECT_EQ(peers.size(), 1u);
  return peers.begin()->second;
}

// Rows share the rig but get their own log sink, exit-node state and empty previous map, so no
// peer state passes from one row to the next.
TEST(ConfigPeers, ConfigurationDocumentTable) {
  PeerRig rig;
  struct Case {
    const char* what;
    std::vector<json> entries;
    std::function<void(const ConfigPeers&, const common::log::CaptureSink&)> check;
  };
  const auto p = [](int n, json changes = json::object()) { return PeerRig::entry(n, changes); };
  // Goes through only(), so a row using it also asserts that exactly one peer came out.
  const auto choice = [](const ConfigPeers& peers) {
    return only(peers).addressinfo.recommended_use_addr;
  };
  const auto keepalive = [](const ConfigPeers& peers) { return only(peers).keepalive; };
  // Without a usable use_addr the choice is relay, then public, then lan. The value is matched
  // case-sensitively: "lan" forces Lan, while "LAN" is ignored and the peer stays on Public. A
  // keepalive has to be an integer from 0 to 65535; 65536, -1 and the string "30" each give the
  // default of 25. Two entries with the same public address collapse into the one with the later
  // last_address_update, and on equal times the first entry stays.
  const std::vector<Case> cases = {
      {"relay and public present, no use_addr", {p(1, {{"relay", "198.51.100.9:3478"}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(choice(r), AddressType::Relay); }},
      {"only lan", {p(1, {{"public", nullptr}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(choice(r), AddressType::Lan); }},
      {"public and lan", {p(1)},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(choice(r), AddressType::Public); }},
      {"use_addr LAN upper case", {p(1, {{"use_addr", "LAN"}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(choice(r), AddressType::Public); }},
      {"use_addr lan", {p(1, {{"use_addr", "lan"}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(choice(r), AddressType::Lan); }},
      {"keepalive 0", {p(1, {{"persistent_keepalive", 0}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(keepalive(r), 0); }},
      {"keepalive 65535", {p(1, {{"persistent_keepalive", 65535}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(keepalive(r), 65535); }},
      {"keepalive 65536", {p(1, {{"persistent_keepalive", 65536}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(keepalive(r), 25); }},
      {"keepalive -1", {p(1, {{"persistent_keepalive", -1}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(keepalive(r), 25); }},
      {"keepalive \"30\"", {p(1, {{"persistent_keepalive", "30"}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(keepalive(r), 25); }},
      {"allowed_ips", {p(1, {{"allowed_ips", {"10.1.0.0/16", "10.2.0.0/x", "fd00::/8", "bad/24", 7,
                                              "10.0.0.0/40", "10.3.0.1"}}})},
       [&](const ConfigPeers& r, const common::log::CaptureSink& log) {
         EXPECT_EQ(texts(only(r).allowed_ips_from_config),
                   (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/32", "fd00::/8",
                                             "10.3.0.1/32"}));
         // Rejected values are logged in their JSON form, which is why the strings carry quotes
         // and the number 7 does not.
         EXPECT_TRUE(log.contains("Invalid IP \"bad/24\""));
         EXPECT_TRUE(log.contains("Invalid IP 7"));
         EXPECT_TRUE(log.contains("Invalid IP \"10.0.0.0/40\""));
       }},
      {"shared address, later one first",
       {p(1, {{"last_address_update", "2024-05-02T00:00:00Z"}}),
        p(2, {{"public", PeerRig::entry(1)["public"]}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(only(r).endpoint_id, PeerRig::id(1)); }},
      {"shared address, later one second",
       {p(1), p(2, {{"public", PeerRig::entry(1)["public"]},
                    {"last_address_update", "2024-05-02T00:00:00+0000"}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(only(r).endpoint_id, PeerRig::id(2)); }},
      {"shared address, equal times", {p(1), p(2, {{"public", PeerRig::entry(1)["public"]}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_EQ(only(r).endpoint_id, PeerRig::id(1)); }},
      {"vpn_ip_address ../../x", {p(1, {{"vpn_ip_address", "../../x"}}), p(2)},
       [&](const ConfigPeers& r, const common::log::CaptureSink& log) {
         // A bad vpn_ip_address costs just its own peer; the second entry of the same document
         // still comes through. The address is also the stem of the peer's key file names, so a
         // path here would lead outside the key directory.
         EXPECT_EQ(only(r).endpoint_id, PeerRig::id(2));
         EXPECT_TRUE(log.contains("vpn_ip_address \"../../x\" is not an IP address"));
       }},
      {"vpn_ip_address /etc/x", {p(1, {{"vpn_ip_address", "/etc/x"}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_TRUE(r.empty()); }},
      {"name with a line feed", {p(1, {{"name", std::string("bob\nremove=true\r\0x", 18)}})},
       [&](const ConfigPeers& r, auto&) {
         // The explicit length of 18 keeps the NUL inside the string. Line feed, carriage return
         // and NUL each turn into one underscore, so the length stays 18 and the name can no
         // longer start a line of its own such as remove=true.
         EXPECT_EQ(only(r).name, std::string("bob_remove=true__x"));
       }},
      {"no client_version, bad id, bad key",
       {p(1, {{"client_version", nullptr}}), p(2, {{"endpoint_id", "x"}}),
        p(3, {{"public_key", "AAAA"}})},
       [&](const ConfigPeers& r, auto&) { EXPECT_TRUE(r.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink per row, so that a log check cannot be satisfied by a message from an earlier
    // row.
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scoped(sink);
    ExitNodeState exits;
    const auto peers = get_peers_from_config(PeerRig::document(c.entries), rig.session(), {}, exits);
    c.check(peers, *sink);
  }
}

// Four calls in sequence: a first document, the same one again with the previous peers, one with
// the exit nodes swapped, and one where this endpoint is an exit node itself.
TEST(ConfigPeers, CarriesStateOverAndTracksExitNodes) {
  PeerRig rig;
  ExitNodeState exits;
  const json first = PeerRig::document({PeerRig::entry(1, {{"exit_node", true}}),
                                        PeerRig::entry(2, {{"exit_node", true}}),
                                        PeerRig::entry(3)});
  ConfigPeers previous = get_peers_from_config(first, rig.session(), {}, exits);
  ASSERT_EQ(previous.size(), 3u);
  // The list follows document order, and the later steps depend on that order.
  EXPECT_EQ(exits.exit_node_peers, (std::vector<EndpointId>{PeerRig::id(1), PeerRig::id(2)}));
  EXPECT_EQ(texts(previous.at(PeerRig::id(1)).allowed_ips_from_config).back(), "0.0.0.0/0");
  EXPECT_FALSE(previous.at(PeerRig::id(3)).latest_latency.has_value());

  // These three values do not come from the document. They are set by hand so that the next call
  // can show they are copied from the previous peer with the same endpoint id.
  ConfigPeer& kept = previous.at(PeerRig::id(1));
  kept.latest_latency = common::Millis(12);
  kept.poll_last_requested = common::Seconds(5);
  kept.allowed_ips_for_routing = {*netutils::IpNetwork::parse("100.64.0.1/32")};
  // Both marks name peers that are still exit nodes in every document below, so losing them can be
  // due to the changed list alone.
  exits.unresponsive_exit_node = PeerRig::id(1);
  exits.aliveness_polled_exit_node = PeerRig::id(2);

  auto again = get_peers_from_config(first, rig.session(), previous, exits);  // same order
  EXPECT_EQ(again.at(PeerRig::id(1)).latest_latency, common::Millis(12));
  EXPECT_EQ(again.at(PeerRig::id(1)).poll_last_requested, common::Seconds(5));
  EXPECT_EQ(texts(again.at(PeerRig::id(1)).allowed_ips_for_routing),
            std::vector<std::string>{"100.64.0.1/32"});
  EXPECT_TRUE(exits.unresponsive_exit_node.has_value());

  // The same two exit nodes in the other order. The list goes from {1, 2} to {2, 1}, which counts
  // as a change and clears both marks, although neither peer has gone.
  const json reordered = PeerRig::document({PeerRig::entry(2, {{"exit_node", true}}),
                                            PeerRig::entry(1, {{"exit_node", true}})});
  (void)get_peers_from_config(reordered, rig.session(), again, exits);
  EXPECT_FALSE(exits.unresponsive_exit_node.has_value());
  EXPECT_FALSE(exits.aliveness_polled_exit_node.has_value());

  exits.this_endpoint_is_exit_node = true;
  auto own = get_peers_from_config(reordered, rig.session(), {}, exits);
  EXPECT_TRUE(own.at(PeerRig::id(1)).is_exit_node);
  EXPECT_EQ(texts(own.at(PeerRig::id(1)).allowed_ips_from_config),
            std::vector<std::string>{"100.64.0.1/32"});
  EXPECT_TRUE(exits.exit_node_peers.empty());
  EXPECT_TRUE(own.at(PeerRig::id(1)).debug_text().starts_with(
      "ConfigPeer { endpoint_id: EndpointId { uuid: "));
}

// The calls to read() share one key directory and one update cache, so each step builds on the
// files of the step before and they cannot be reordered.
TEST(PeerKeyCache, FirstSightRecordsAndANewerUpdateRefetches) {
  PeerRig rig;
  const auto dir = rig.dir.path() / "keys" / "example.com";
  const auto file = [&](const char* suffix) { return dir / (std::string("100.64.0.1") + suffix); };
  std::filesystem::create_directories(dir);
  common::testing::write_text(file(".pqkey.pub"), "c3RhbGU=");  // "stale", valid base64
  // Invalid base64 makes this cached key unusable and forces a fetch, in contrast to the PQ key
  // above, which is taken as it is.
  common::testing::write_text(file(".hs_certkey.pub"), "not base64!");
  // Serves as a marker: it survives as long as the key files have not been cleared.
  common::testing::write_text(file(".certkey.pub"), "old");
  // Clears the service's request log first, so the returned targets belong to this one call.
  const auto read = [&](const json& update) {
    ExitNodeState exits;
    rig.service.clear_log();
    auto peers = get_peers_from_config(
        PeerRig::document({PeerRig::entry(1, {{"last_persisted_key_update", update}})}),
        rig.session(), {}, exits);
    std::vector<std::string> fetched;
    for (const auto& r : rig.service.requests()) fetched.push_back(r.target);
    return std::make_pair(std::move(peers), fetched);
  };

  // First sight: only ".lastkeyupdate" is written; the unusable certificate
  // key file is replaced by a fetched one, the cached PQ key is used.
  auto [first, fetched] = read("2024-05-01T10:00:00+0000");
  // The time is stored in normalised form: +0000 went in and Z is written. That is why the next
  // call, which passes the Z form, counts as the same update.
  EXPECT_EQ(common::testing::read_text(file(".lastkeyupdate")), "2024-05-01T10:00:00Z");
  EXPECT_EQ(common::testing::read_text(file(".pqkey.pub")), "c3RhbGU=");
  EXPECT_TRUE(std::filesystem::exists(file(".certkey.pub")));
  EXPECT_EQ(fetched,
            std::vector<std::string>{"/api/client/cert_pub_key/?vpn_ip_address=100.64.0.1"});
  EXPECT_EQ(only(first).cert_public_key->as_base64(), PeerRig::cert_key(1));
  // The peer carries the path of the PQ key file, while the certificate key above is held as a
  // decoded value.
  EXPECT_EQ(only(first).pq_public_key, file(".pqkey.pub").string());

  // The same update again: nothing cleared, nothing fetched.
  EXPECT_TRUE(read("2024-05-01T10:00:00Z").second.empty());
  // Neither the first sight nor a repeat enters the address in the cache; a newer update does, as
  // checked further down.
  EXPECT_EQ(rig.fields.peer_key_update_cache.read()->count("100.64.0.1"), 0u);

  // A newer one: the three key files go and both keys are fetched again.
  auto [newer, refetched] = read("2024-06-01T10:00:00Z");
  // Removed and not fetched again, unlike the other two key files.
  EXPECT_FALSE(std::filesystem::exists(file(".certkey.pub")));
  EXPECT_EQ(common::testing::read_text(file(".pqkey.pub")), rig.pq_key(1));
  EXPECT_EQ(common::testing::read_text(file(".lastkeyupdate")), "2024-06-01T10:00:00Z");
  EXPECT_EQ(rig.fields.peer_key_update_cache.read()->at("100.64.0.1"), "2024-06-01T10:00:00Z");
  EXPECT_EQ(refetched.size(), 2u);
  // The PQ key is requested before the certificate key.
  EXPECT_EQ(refetched[0], "/api/client/pqkey/?vpn_ip_address=100.64.0.1");
  EXPECT_EQ(only(newer).endpoint_id, PeerRig::id(1));
  EXPECT_TRUE(read("2024-06-01T10:00:00Z").second.empty());
}

// A fetched key reaches the key directory only once it is known to be usable:
// a PQ key of the wrong size leaves the peer out, a certificate key that is
// not base64 leaves it without one; neither is written.
TEST(PeerKeyCache, FetchedKeysAreCheckedBeforeTheyAreStored) {
  PeerRig rig(2);
  rig.service.state()->vpn_peers[0].pq_public_key = PeerRig::pq_key(1, 48);
  rig.service.state()->vpn_peers[1].handshake_public_key = "not base64!";
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  ExitNodeState exits;
  const auto peers = get_peers_from_config(
      PeerRig::document({PeerRig::entry(1), PeerRig::entry(2, {{"certificate_public_key", nullptr}})}),
      rig.session(), {}, exits);
  EXPECT_TRUE(sink->contains("PQKey error, the key is not 524160 bytes long."));
  EXPECT_TRUE(sink->contains("Certificate key is not valid base64."));
  // The two keys weigh differently: without a PQ key peer 1 is dropped, without a certificate key
  // peer 2 stays with an empty field.
  EXPECT_EQ(only(peers).endpoint_id, PeerRig::id(2));
  EXPECT_FALSE(only(peers).cert_public_key.has_value());
  const auto dir = rig.dir.path() / "keys" / "example.com";
  EXPECT_FALSE(std::filesystem::exists(dir / "100.64.0.1.pqkey.pub"));
  // Each key is stored on its own merit, so the failed certificate key does not hold back this
  // valid PQ key.
  EXPECT_TRUE(std::filesystem::exists(dir / "100.64.0.2.pqkey.pub"));
  EXPECT_FALSE(std::filesystem::exists(dir / "100.64.0.2.hs_certkey.pub"));
}

TEST(PeerKeyCache, AKeyTheServiceCannotGiveSkipsOnlyThatPeer) {
  PeerRig rig;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  ExitNodeState exits;
  // 100.64.0.9 is unknown to the service: no PQ key, no certificate key.
  const auto peers = get_peers_from_config(
      PeerRig::document({PeerRig::entry(1), PeerRig::entry(9)}), rig.session(), {}, exits);
  EXPECT_EQ(only(peers).endpoint_id, PeerRig::id(1));
  // Checks the text up to the colon, so the test does not depend on the reason the service gives.
  EXPECT_TRUE(sink->contains("Key is ERR: Exception { exception_type: PQKeyError, message: "
                             "\"Fetch PQ key from server failed: "));
}

// A document that would have the host install tens of thousands of routes is
// refused as a whole; one at the limit is taken.
TEST(RoutedNetworks, ADocumentAskingForTooManyIsRefused) {
  PeerRig rig(0);
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  // Tries both sides of the limit, 2048 and 2049.
  for (const size_t asked : {kMaxRoutedNetworks, kMaxRoutedNetworks + 1}) {
    json exclusions = json::array();
    // Makes asked - 1 exclusions, because the peer's two allowed_ips add just one to the count:
    // 2047 + 1 = 2048.
    for (size_t i = 0; i + 1 < asked; ++i) {
      exclusions.push_back(fmt::format("11.{}.{}.0/24", i / 256, i % 256));
    }
    const json document = PeerRig::document(
        {PeerRig::entry(1, {{"allowed_ips", {"100.64.0.1/32", "10.9.0.0/16"}}})},
        {{"exit_node_exclusions", exclusions}});
    EXPECT_EQ(routed_network_count(document), asked);
    // Placed on the service's device record, so that the refusal is tested through a real fetch
    // and not just by counting.
    rig.service.state()
        ->find_device(network::testing::kUser, network::testing::kHostName)
        ->config = document;
    auto fetched = fetch_config_checked(rig.client);
    EXPECT_EQ(fetched.has_value(), asked == kMaxRoutedNetworks) << asked;
  }
  EXPECT_TRUE(sink->contains("Configuration refused: it asks for 2049 routed networks, more "
                             "than 2048"));
}

}  // namespace
}  // namespace wendral::vpn
