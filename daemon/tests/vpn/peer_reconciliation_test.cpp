/*
 * Checks which "set=1" messages reach the device when its reported peers are brought in line with
 * the configured ones. A test builds the configured side with configured() and the device's side
 * with reported(), runs update_peers_to_reflect_config through ReconcileRig, and compares the
 * bodies the fake device received. The VPN record in the rig lives across calls, and several tests
 * depend on this: what was added or configured last time decides what is sent next.
 */
#include "daemon/src/vpn/peer_reconciliation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/peer_keys.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/fake_device_api.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using testing::FakeDeviceApi;
using testing::PeerRig;

// Configured keys are base64, but the device protocol carries them as hex, so expected messages
// need this conversion.
std::string public_hex(int n) { return key::keypair_from_base64(PeerRig::public_key(n)).value().hex_text; }
std::string cert_hex(int n) { return key::decode_base64_key(PeerRig::cert_key(n))->as_hex(); }

// Peer n's address record; addresses on loopback, so the NAT-opening
// datagrams of an add stay on this host.
std::string record(int n, const char* version, const char* path) {
  return fmt::format("{},false,127.0.0.1:{},None,None,lan,none,{}", version, 40000 + n, path);
}

// With equal arguments this agrees with reported(), so a test provokes a message by giving the two
// sides different versions or paths.
ConfigPeer configured(int n, const char* version = "3.7.0", const char* path = "direct") {
  ConfigPeer p;
  p.endpoint_id = PeerRig::id(n);
  p.name = fmt::format("peer-{}", n);
  p.public_key = key::keypair_from_base64(PeerRig::public_key(n)).value();
  p.cert_public_key = key::decode_base64_key(PeerRig::cert_key(n));
  p.addressinfo =
      glenwick::noise::PeerAddressInfo::from_text(record(n, version, path), common::WallTime{})
          .value();
  p.client_version = version;
  p.allowed_ips_from_config = {*netutils::IpNetwork::parse(fmt::format("100.64.0.{}/32", n))};
  p.pq_public_key = fmt::format("/keys/100.64.0.{}.pqkey.pub", n);
  return p;
}

// The device's status section of peer n.
std::string reported(int n, const char* version = "3.7.0", const char* path = "direct") {
  // The section has no terminator, so several can be joined; reconcile() adds the closing errno
  // line.
  return fmt::format(
      "public_key={}\nendpoint_id={}\npeer_cert_public_key={}\naddressinfo={}\n"
      "allowed_ip=100.64.0.{}/32\n",
      public_hex(n), PeerRig::id(n).to_string(), cert_hex(n), record(n, version, path), n);
}

// std::move is applied even to a named argument, which would be left moved-from, so pass
// temporaries. On a duplicate id the last peer wins.
template <class... Peers>
ConfigPeers map_of(Peers&&... peers) {
  ConfigPeers map;
  (map.insert_or_assign(peers.endpoint_id, std::move(peers)), ...);
  return map;
}

// The device API and the client find each other by the same directory and interface name "wg25".
// The directory is declared first because later members take paths from it while they are built.
struct ReconcileRig {
  common::testing::TempDir dir;
  FakeDeviceApi device{dir.path(), "wg25"};
  network::ClientSession client{"reconcile"};
  SessionVpnFields fields;
  VPN vpn{VpnEnvironment{}, DeviceClient{"wg25", dir.path().string(), {}}};

  ReconcileRig() { client.username = "user@example.com"; }
  SessionRef session() { return {client, fields, (dir.path() / "keys").string()}; }
  // Without sections the device reports no peers, only a successful end of reply.
  void reconcile(const ConfigPeers& map, const std::string& device_sections = {}) {
    update_peers_to_reflect_config(vpn, session(), map,
                                   get_minimal_interface_peers(device_sections + "errno=0\n\n"));
  }
  // Each "set=1" body as sent: the bytes between "set=1" LF and the final
  // LF LF.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& e : device.exchanges()) {
      EXPECT_TRUE(e.raw.starts_with("set=1\n") && e.raw.ends_with("\n\n")) << e.raw;
      // "set=1" LF is 6 bytes and the final LF LF is 2, hence size minus 8. For "remove=true" the
      // raw message has 19 bytes and 11 are kept. A body that itself ends in LF keeps that LF, as
      // some expected texts below do.
      out.push_back(e.raw.substr(6, e.raw.size() - 8));
    }
    // The list covers every exchange since the rig was made, so later checks in a test count on
    // from earlier ones.
    return out;
  }
};

TEST(PeerReconciliation, NoConfiguredPeersRemovesAllAndTheirCachedKeys) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  ReconcileRig rig;
  std::vector<std::string> cached;
  for (const char* suffix : {".pqkey.pub", ".hs_certkey.pub", ".certkey.pub"}) {
    cached.push_back(peer_key_file(rig.session(), "100.64.0.3", suffix).value());
    common::testing::write_text(cached.back(), "a2V5");
  }
  // Peer 4 is neither configured nor reported, so its cached key must survive: cleaning up goes by
  // removed peer and does not empty the directory.
  const std::string other = peer_key_file(rig.session(), "100.64.0.4", ".pqkey.pub").value();
  common::testing::write_text(other, "a2V5");

  // Peer 5 has no cached files, which must not hinder its removal.
  rig.reconcile({}, reported(3) + reported(5));
  EXPECT_TRUE(sink->contains(">>>>>>> NO CONFIG PEERS - No traffic will occur <<<<<<<<<<"));
  EXPECT_EQ(rig.bodies(),
            (std::vector<std::string>{
                fmt::format("public_key={}\npeer_cert_public_key={}\nremove=true", public_hex(3),
                            cert_hex(3)),
                fmt::format("public_key={}\npeer_cert_public_key={}\nremove=true", public_hex(5),
                            cert_hex(5))}));
  for (const auto& path : cached) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(PeerReconciliation, AddsOnceAndRetriesARefusedAdd) {
  ReconcileRig rig;
  rig.device.script({});                // peer 1 taken
  rig.device.script({"errno=22\n\n"});  // peer 2 refused
  rig.reconcile(map_of(configured(1), configured(2)));
  auto bodies = rig.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The pq_public_key line carries the hex of the path's characters, not the key file's content or
  // the plain path.
  EXPECT_EQ(bodies[0], fmt::format("public_key={}\nendpoint_id={}\naddressinfo={}\n"
                                   "pq_public_key={}\npersistent_keepalive_interval=25\n"
                                   "endpoint_name=peer-1\npeer_cert_public_key={}\n"
                                   "allowed_ip=100.64.0.1/32",
                                   public_hex(1), PeerRig::id(1).to_string(), record(1, "3.7.0", "direct"),
                                   common::hex_encode(std::span(reinterpret_cast<const uint8_t*>(
                                                                    configured(1).pq_public_key.data()),
                                                                configured(1).pq_public_key.size())),
                                   cert_hex(1)));
  // A peer is remembered only once the device has accepted it. If the refused one were recorded
  // too, the next pass would take it for added and never send it again.
  EXPECT_TRUE(rig.vpn.added_peers.contains(public_hex(1)));
  EXPECT_FALSE(rig.vpn.added_peers.contains(public_hex(2)));
  EXPECT_TRUE(rig.vpn.config_peers.contains(PeerRig::id(1)));
  EXPECT_FALSE(rig.vpn.config_peers.contains(PeerRig::id(2)));

  // The device still reports nothing: only the refused peer is sent again.
  rig.reconcile(map_of(configured(1), configured(2)));
  bodies = rig.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], bodies[1]);
  // The retry was accepted, so peer 2 is now remembered as well and nothing is sent, although the
  // device still reports no peers.
  rig.reconcile(map_of(configured(1), configured(2)));
  EXPECT_EQ(rig.bodies().size(), 3u);
}

// A changed version takes two messages: first the session is expired, then the new address record
// is sent with new_public_key repeating the current key. A path that differs only by being relayed
// matters under "auto" alone, and that message has no addressinfo line.
TEST(PeerReconciliation, ExistingPeerMessages) {
  const struct {
    const char* name;
    const char* relay_protocol;
    const char* device_version;
    const char* device_path;
    std::vector<std::string> bodies;
  } cases[] = {
      {"version 3.8.0 to 3.9.2", "none", "3.8.0", "direct",
       {fmt::format("public_key={}\npeer_cert_public_key={}\nexpire_peer_session=1", public_hex(1),
                    cert_hex(1)),
        fmt::format("public_key={0}\npeer_cert_public_key={1}\nnew_public_key={0}\naddressinfo={2}\n",
                    public_hex(1), cert_hex(1), record(1, "3.9.2", "direct"))}},
      {"auto, relayed against direct", "auto", "3.9.2", "udprelay",
       {fmt::format("public_key={0}\npeer_cert_public_key={1}\nnew_public_key={0}\n", public_hex(1),
                    cert_hex(1))}},
      {"udp, relayed against direct", "udp", "3.9.2", "udprelay", {}},
      {"none, relayed against direct", "none", "3.9.2", "udprelay", {}},
      {"unchanged", "auto", "3.9.2", "direct", {}},
  };
  for (const auto& c : cases) {
    ReconcileRig rig;
    rig.vpn.relay_protocol = c.relay_protocol;
    rig.reconcile(map_of(configured(1, "3.9.2")), reported(1, c.device_version, c.device_path));
    EXPECT_EQ(rig.bodies(), c.bodies) << c.name;
    // The configured peer is taken into the VPN's record even when there was nothing to send.
    EXPECT_TRUE(rig.vpn.config_peers.contains(PeerRig::id(1))) << c.name;
  }
}

// The device makes its own recommendation the address the peer was last
// heard from. When the control plane then changes its word to that same
// value (it withdraws a relay recommendation while the device, relayed, says
// "public"), the change still reaches the device; the same word again does
// not.
TEST(PeerReconciliation, ANewRecommendationIsSentEvenWhenTheDeviceSaysTheSame) {
  // Only the recommendation varies between the passes, so any message sent comes from that one
  // field.
  const auto recommending = [](const char* use) {
    ConfigPeer p = configured(1, "3.9.2");
    p.addressinfo.recommended_use_addr = *glenwick::noise::parse_address_type(use);
    return p;
  };
  const std::string device_says_public = fmt::format(
      "public_key={}\nendpoint_id={}\npeer_cert_public_key={}\naddressinfo=3.9.2,false,"
      "127.0.0.1:40001,None,None,public,none,direct\nallowed_ip=100.64.0.1/32\n",
      public_hex(1), PeerRig::id(1).to_string(), cert_hex(1));
  ReconcileRig rig;
  rig.vpn.relay_protocol = "auto";
  // Here the two sides really differ, relay against public, which gives the first message and
  // leaves "relay" as the last configured word.
  rig.reconcile(map_of(recommending("relay")), device_says_public);
  ASSERT_EQ(rig.bodies().size(), 1u);
  // Device and configuration now agree, so comparing just those two would send nothing. The
  // message is due because the previous pass had configured "relay".
  rig.reconcile(map_of(recommending("public")), device_says_public);
  const std::vector<std::string> bodies = rig.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1],
            fmt::format("public_key={0}\npeer_cert_public_key={1}\nnew_public_key={0}\n"
                        "addressinfo=3.9.2,false,127.0.0.1:40001,None,None,public,none,direct\n",
                        public_hex(1), cert_hex(1)));
  // The previous word is now "public" too, so neither comparison finds a difference.
  rig.reconcile(map_of(recommending("public")), device_says_public);
  EXPECT_EQ(rig.bodies().size(), 2u);
}

}  // namespace
}  // namespace wendral::vpn
