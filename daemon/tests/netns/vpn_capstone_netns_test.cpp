// The orchestration against a real tunnel device in a test-made namespace and
// the control-service fixture serving a two-peer configuration: configured
// peers with fetched (then cached) keys, the interface key and relay protocol
// set through the device's text API and read back with "get=1", and a tick
// pass that stops at the local-address check once the namespace loses its
// default route.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/encoding.h"
#include "common/random.h"
#include "common/testing/testing.h"
#include "daemon/src/dns/default_interface.h"
#include "daemon/src/vpn/config_peers.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/netns/ms_since.h"
#include "daemon/tests/vpn/vpn_test_support.h"
#include "pq_glenwick/src/device/device_registry.h"
#include "pq_glenwick/src/device_unix/device_handle.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace wendral::vpn {
namespace {

using glenwick::testing::TestNamespace;
using testing::PeerRig;

size_t key_requests(const fixtures::ControlService& service) {
  size_t n = 0;
  for (const auto& r : service.requests()) {
    if (r.path == "/api/client/pqkey/" || r.path == "/api/client/cert_pub_key/") ++n;
  }
  return n;
}

TEST(VpnCapstone, ConfiguredPeersAndDeviceSettingsOnARealDevice) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  TestNamespace ns("i24-cap");
  ASSERT_TRUE(ns.ip("link add v24a type veth peer name v24b"));
  ASSERT_TRUE(ns.ip("addr add 10.24.0.1/24 dev v24a"));
  ASSERT_TRUE(ns.ip("link set v24a up"));
  ASSERT_TRUE(ns.ip("link set v24b up"));
  ASSERT_TRUE(ns.ip("route add default via 10.24.0.2 dev v24a"));

  common::testing::TempDir api_dir;
  glenwick::device::DeviceConfig config;
  config.socket_api_path = api_dir.path().string();
  auto registry = std::make_shared<glenwick::device::DeviceRegistry>();
  auto handle = ns.run(
      [&] { return glenwick::device_unix::DeviceHandle::open("wg24", config, registry); });
  ASSERT_TRUE(handle.has_value()) << handle.error().to_string();

  // Two peers, keys fetched once, then read from the cache.
  PeerRig rig(2);
  const nlohmann::json document = PeerRig::document(
      {PeerRig::entry(1), PeerRig::entry(2)}, {{"connection_relay", "UDP"}});
  ExitNodeState exits;
  auto start = std::chrono::steady_clock::now();
  const ConfigPeers peers = get_peers_from_config(document, rig.session(), {}, exits);
  const double first_ms = ms_since(start);
  ASSERT_EQ(peers.size(), 2u);
  for (int n : {1, 2}) {
    const ConfigPeer& p = peers.at(PeerRig::id(n));
    ASSERT_TRUE(p.cert_public_key.has_value());
    EXPECT_EQ(p.cert_public_key->as_base64(), PeerRig::cert_key(n));
    EXPECT_EQ(common::testing::read_text(p.pq_public_key), rig.pq_key(n));
    EXPECT_EQ(p.public_key.base64_text, PeerRig::public_key(n));
  }
  EXPECT_EQ(key_requests(rig.service), 4u);
  rig.service.clear_log();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_peers_from_config(document, rig.session(), peers, exits).size(), 2u);
  const double second_ms = ms_since(start);
  EXPECT_EQ(key_requests(rig.service), 0u);

  // The interface key and the relay protocol, read back from the device.
  const DeviceClient client{"wg24", api_dir.path().string(), {}};
  std::array<uint8_t, 32> raw{};
  common::SystemRandom::instance().fill(raw);
  raw[0] &= 248;  // an X25519 private key as the device keeps it (RFC 7748 clamping)
  raw[31] = static_cast<uint8_t>((raw[31] & 127) | 64);
  const key::WgKey private_key = key::keypair_from_base64(common::base64_encode(raw)).value();
  // The device takes a static key only once it holds its host certificate,
  // which the bring-up gives it first.
  const key::Certificate cert = key::load_or_create_handshake_cert(rig.key_dir).value();
  ASSERT_EQ(testing::send_host_cert(client, cert).value(), "errno=0\n\n");
  start = std::chrono::steady_clock::now();
  (void)set_interface_private_key(client, private_key);
  std::string relay_protocol = "none";
  ASSERT_TRUE(set_relay_protocol(client, document, relay_protocol));
  const std::string status = wg_get(client);
  const double device_ms = ms_since(start);
  EXPECT_EQ(relay_protocol, "udp");
  EXPECT_EQ(get_status_value(status, "private_key"), private_key.hex_text);
  EXPECT_EQ(get_status_value(status, "relay_protocol"), "udp");

  // A tick pass with a local address goes on past the check; without the
  // default route it stops there.
  auto events = std::make_shared<testing::RecordingEvents>();
  VPN vpn(VpnEnvironment{&common::SystemClock::instance(), [] { return network::get_local_ipv4(); },
                         events},
          client);
  vpn.run_state = RunState::Running;
  ns.run([&] { vpn.tick(rig.session()); });
  EXPECT_EQ(events->checks, 1);
  const common::WallTime ticked = vpn.last_tick_time;
  ASSERT_TRUE(ns.ip("route del default"));
  ns.run([&] { vpn.tick(rig.session()); });
  EXPECT_EQ(events->checks, 1);
  EXPECT_EQ(vpn.last_tick_time, ticked);

  std::printf("capstone: first read (4 key fetches) %.1f ms, cached read %.1f ms, "
              "private key + relay protocol + get=1 %.1f ms\n",
              first_ms, second_ms, device_ms);
  handle->reset();
}

}  // namespace
}  // namespace wendral::vpn
