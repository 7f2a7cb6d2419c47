// Peer reconciliation and the tunnel status against two real devices in two
// test-made namespaces joined by a veth pair. Each device gets its keys
// through the text API and its peer only through update_peers_to_reflect_config
// from the configuration the control-service fixture serves; ping between
// the overlay addresses is answered, the next status step records the peer,
// and a configuration without the peer removes it from the device and deletes
// its cached keys.

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/random.h"
#include "common/testing/testing.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/vpn/config_peers.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/peer_reconciliation.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/vpn_test_support.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/device_registry.h"
#include "pq_glenwick/src/device_unix/device_handle.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace wendral::vpn {
namespace {

using glenwick::testing::TestNamespace;
using testing::PeerRig;

constexpr const char* kPeersInterface = "wg25";

// One end: namespace, device and what the other end's configuration says
// about it. End n (1 or 2) is peer n of the fixture: LAN 10.25.0.n, overlay
// 100.64.0.n.
struct End {
  End(const std::string& tag, int n) : ns(fmt::format("{}{}", tag, n)), number(n) {}

  TestNamespace ns;
  int number;
  common::testing::TempDir api_dir;
  common::testing::TempDir cert_dir;
  std::unique_ptr<glenwick::device_unix::DeviceHandle> handle;
  std::optional<VPN> vpn;
  std::string public_key_base64;
  std::string cert_public_base64;
  uint16_t listen_port = 0;

  [[nodiscard]] DeviceClient client() const {
    return DeviceClient{kPeersInterface, api_dir.path().string(), {}};
  }
  [[nodiscard]] std::string lan() const { return fmt::format("10.25.0.{}", number); }
  [[nodiscard]] std::string overlay() const { return fmt::format("100.64.0.{}", number); }
};

// Opens the device and gives it its keys through the text API.
::testing::AssertionResult bring_up(End& end,
                                    const std::shared_ptr<glenwick::device::DeviceRegistry>& reg) {
  glenwick::device::DeviceConfig config;
  config.socket_api_path = end.api_dir.path().string();
  auto handle = end.ns.run(
      [&] { return glenwick::device_unix::DeviceHandle::open(kPeersInterface, config, reg); });
  if (!handle) return ::testing::AssertionFailure() << handle.error().to_string();
  end.handle = std::move(*handle);
  const DeviceClient client = end.client();

  const key::Certificate cert =
      key::load_or_create_handshake_cert(end.cert_dir.path().string()).value();
  end.cert_public_base64 = common::base64_encode(cert.public_key);
  if (testing::send_host_cert(client, cert).value() != "errno=0\n\n") {
    return ::testing::AssertionFailure() << "certificate refused";
  }
  std::array<uint8_t, 32> raw{};
  common::SystemRandom::instance().fill(raw);
  raw[0] &= 248;
  raw[31] = static_cast<uint8_t>((raw[31] & 127) | 64);
  std::array<uint8_t, 32> pub{};
  if (crypto_scalarmult_base(pub.data(), raw.data()) != 0) {
    return ::testing::AssertionFailure() << "no public key";
  }
  end.public_key_base64 = common::base64_encode(pub);
  (void)set_interface_private_key(
      client, key::keypair_from_base64(common::base64_encode(raw)).value());
  const auto& pq = oqs::testing::mceliece_test_keys(end.number - 1);
  const std::string pq_body =
      fmt::format("pq_private_key={}\nencryption={}=QuillfernPQ",
                  common::hex_encode(pq.secret_key),
                  glenwick::device::Device::kHandshakeMethodSetting);
  if (wg_send(client, "set=1", pq_body).value() != "errno=0\n\n") {
    return ::testing::AssertionFailure() << "post-quantum key refused";
  }
  const std::string status = wg_get(client);
  end.listen_port = strings::parse_u16(get_status_value(status, "listen_port")).value_or(0);
  if (end.listen_port == 0) return ::testing::AssertionFailure() << "no listen port";
  if (!end.ns.ip(fmt::format("addr replace {}/10 dev {}", end.overlay(), kPeersInterface)) ||
      !end.ns.ip(fmt::format("link set {} mtu 1420 up", kPeersInterface))) {
    return ::testing::AssertionFailure() << "interface settings refused";
  }
  end.vpn.emplace(VpnEnvironment{}, client);
  end.vpn->listen_port = end.listen_port;
  return ::testing::AssertionSuccess();
}

TEST(PeersCapstone, ReconciledPeersReachTheDeviceAndLeaveWithTheConfiguration) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  End a("i25-", 1);
  End b("i25-", 2);
  ASSERT_TRUE(a.ns.ip(fmt::format("link add va type veth peer name vb netns {}", b.ns.name())));
  ASSERT_TRUE(a.ns.ip("addr add 10.25.0.1/24 dev va") && b.ns.ip("addr add 10.25.0.2/24 dev vb"));
  ASSERT_TRUE(a.ns.ip("link set va up") && b.ns.ip("link set vb up"));
  // Each end's gateway is the other: the device learns its LAN address from
  // the route towards a foreign address, and reads nothing from its
  // interface until it has one.
  ASSERT_TRUE(a.ns.ip("route add default via 10.25.0.2") &&
              b.ns.ip("route add default via 10.25.0.1"));
  auto registry = std::make_shared<glenwick::device::DeviceRegistry>();
  ASSERT_TRUE(bring_up(a, registry));
  ASSERT_TRUE(bring_up(b, registry));

  // The fixture knows both ends' keys; each end's configuration names the
  // other end as its one peer.
  PeerRig rig(2);
  {
    auto state = rig.service.state();
    for (End* end : {&a, &b}) {
      auto& peer = state->vpn_peers.at(size_t(end->number - 1));
      peer.pq_public_key =
          common::base64_encode(oqs::testing::mceliece_test_keys(end->number - 1).public_key);
      peer.handshake_public_key = end->cert_public_base64;
    }
  }
  const auto entry_of = [](const End& end) {
    return PeerRig::entry(end.number,
                          {{"public_key", end.public_key_base64},
                           {"lan", fmt::format("{}:{}", end.lan(), end.listen_port)},
                           {"public", nullptr}});
  };
  const auto serve = [&](const nlohmann::json& document) {
    auto state = rig.service.state();
    state->find_device(rig.client.username, rig.client.client_host_name)->config = document;
  };
  const auto reconcile = [&](End& self) {
    const nlohmann::json document = network::get_config(rig.client).value();
    const ConfigPeers peers =
        get_peers_from_config(document, rig.session(), self.vpn->config_peers, self.vpn->exit_nodes);
    const InterfacePeers known = get_minimal_interface_peers(wg_get(self.client()));
    self.ns.run([&] { update_peers_to_reflect_config(*self.vpn, rig.session(), peers, known); });
  };
  serve(PeerRig::document({entry_of(b)}));
  reconcile(a);
  serve(PeerRig::document({entry_of(a)}));
  reconcile(b);
  EXPECT_EQ(a.vpn->added_peers.size(), 1u);
  EXPECT_EQ(b.vpn->added_peers.size(), 1u);

  // The first echo request starts the handshake; the post-quantum one takes
  // a while on a sanitizer build, hence the long deadline.
  const auto start = std::chrono::steady_clock::now();
  const auto ping = a.ns.exec("ping -c 3 -i 0.2 -W 5 -w 60 100.64.0.2", std::chrono::seconds(90));
  const double ping_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(ping.status, 0) << ping.output;

  // The next status step records the peer as the device reports it.
  a.vpn->take_tunnel_status(rig.session(), wg_get(a.client()));
  ASSERT_TRUE(a.vpn->peer_stats.contains(PeerRig::id(2)));
  const PeerStats stats = a.vpn->peer_stats.at(PeerRig::id(2));
  EXPECT_EQ(stats.endpoint_name, "peer-2");
  EXPECT_EQ(stats.allowed_ips, std::vector{*netutils::IpNetwork::parse("100.64.0.2/32")});
  ASSERT_TRUE(stats.addressinfo.has_value());
  EXPECT_EQ(stats.addressinfo->lan_addr_v4,
            common::SocketAddress::parse(fmt::format("10.25.0.2:{}", b.listen_port)));
  EXPECT_GT(stats.rx_bytes, 0u);
  EXPECT_GT(stats.tx_bytes, 0u);
  EXPECT_GT(stats.last_handshake_time_sec, 0u);

  // A configuration without the peer: gone from the device and from the cache.
  std::vector<std::string> cached;
  for (const char* suffix : {".pqkey.pub", ".hs_certkey.pub"}) {
    cached.push_back(peer_key_file(rig.session(), "100.64.0.2", suffix).value());
    EXPECT_TRUE(std::filesystem::exists(cached.back())) << cached.back();
  }
  serve(PeerRig::document({}));
  reconcile(a);
  EXPECT_EQ(wg_get(a.client()).find("\npublic_key="), std::string::npos);
  for (const auto& path : cached) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(a.vpn->added_peers.empty());
  EXPECT_TRUE(a.vpn->config_peers.empty());

  std::printf("capstone: ping %s in %.1f s; peer rx %llu tx %llu bytes, handshake at %u s\n",
              ping.status == 0 ? "passed" : "failed", ping_s,
              static_cast<unsigned long long>(stats.rx_bytes),
              static_cast<unsigned long long>(stats.tx_bytes), stats.last_handshake_time_sec);
  a.handle.reset();
  b.handle.reset();
}

}  // namespace
}  // namespace wendral::vpn
