// The tick's address and route work against real parts: a real tunnel device
// in a test-made namespace ("dev"), linked by a veth pair to a second one
// ("srv") where two coturn instances answer STUN and the control-service
// fixture listens. The tick takes its LAN address, learns its public address
// from coturn (a route for the servers' network uses a second source address,
// so the two differ), reports both signed to the fixture and refetches at
// once; real `ip route` in "dev" then carries the OVL range and a peer's
// subnet at the low metric, and, once the document names an exit node, the
// metric-20 exit prefixes around the fixture, the coturns and the gateway,
// with the fixture still answering. An unchanged answer applies nothing; the
// next document moves the peer's subnet.
//
// A third test installs the exit routes around 2,000 exclusions with the real
// `ip` in one batch process, and removes them again.
//
// A second test follows the wake datagram of send_to_ovl_addr out through a
// tunnel interface that carries the OVL range.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/random.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/device_operations.h"
#include "daemon/src/vpn/routes.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/vpn_test_support.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/device/device_registry.h"
#include "pq_glenwick/src/device_unix/device_handle.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "tests/fixtures/pki/test_pki.h"

namespace wendral::vpn {
namespace {

using glenwick::testing::Coturn;
using glenwick::testing::CoturnSettings;
using glenwick::testing::TestNamespace;
using testing::PeerRig;
using Steady = std::chrono::steady_clock;

constexpr const char* kRoutesInterface = "wg27c";
constexpr uint16_t kListenPort = 51827;
constexpr const char* kLanIp = "10.27.0.2";
constexpr const char* kPublicIp = "10.27.0.3";  // the source toward the servers' network
constexpr const char* kFixtureIp = "10.27.1.3";
constexpr std::array<const char*, 2> kStunIps = {"10.27.1.1", "10.27.1.2"};

// The two namespaces and their link: "dev" 10.27.0.2 and .3 with its default
// route through "srv" 10.27.0.1, which holds the servers' addresses.
struct Link {
  Link() {
    const std::string peer_side = fmt::format("link add v27a type veth peer name v27b netns {}",
                                              srv.name());
    ok = dev.ip(peer_side) && dev.ip("addr add 10.27.0.2/24 dev v27a") &&
         dev.ip("addr add 10.27.0.3/24 dev v27a") && dev.ip("link set v27a up") &&
         srv.ip("addr add 10.27.0.1/24 dev v27b") && srv.ip("link set v27b up") &&
         srv.ip("addr add 10.27.1.1/32 dev lo") && srv.ip("addr add 10.27.1.2/32 dev lo") &&
         srv.ip("addr add 10.27.1.3/32 dev lo") &&
         dev.ip("route add default via 10.27.0.1 dev v27a src 10.27.0.2") &&
         dev.ip("route add 10.27.1.0/24 via 10.27.0.1 dev v27a src 10.27.0.3");
  }
  TestNamespace dev{"i27-dev"};
  TestNamespace srv{"i27-srv"};
  bool ok = false;
};

// A tunnel device in "dev" with its host certificate, its private keys and
// the listen port, its link up.
struct RealDevice {
  RealDevice(const TestNamespace& ns, const std::string& api_dir, const std::string& key_dir)
      : client{kRoutesInterface, api_dir, {}} {
    glenwick::device::DeviceConfig config;
    config.socket_api_path = api_dir;
    auto opened = ns.run([&] {
      return glenwick::device_unix::DeviceHandle::open(kRoutesInterface, config,
                                                       std::make_shared<glenwick::device::DeviceRegistry>());
    });
    if (!opened) return;
    handle = std::move(*opened);
    std::array<uint8_t, 32> raw{};
    common::SystemRandom::instance().fill(raw);
    raw[0] &= 248;  // an X25519 private key as the device keeps it (RFC 7748 clamping)
    raw[31] = static_cast<uint8_t>((raw[31] & 127) | 64);
    const key::Certificate cert = key::load_or_create_handshake_cert(key_dir).value();
    ok = testing::send_host_cert(client, cert).value_or("") == "errno=0\n\n" &&
         set_interface_private_key(
             client, key::keypair_from_base64(common::base64_encode(raw)).value())
                 .value_or("") == "errno=0\n\n" &&
         wg_send(client, "set=1", fmt::format("listen_port={}\n", kListenPort)).has_value() &&
         wg_send(client, "set=1",
                 "pq_private_key=" +
                     common::hex_encode(oqs::testing::mceliece_test_keys(0).secret_key) + "\n")
                 .value_or("") == "errno=0\n\n" &&
         ns.ip(fmt::format("link set {} up", kRoutesInterface));
  }
  ~RealDevice() { handle.reset(); }
  DeviceClient client;
  std::unique_ptr<glenwick::device_unix::DeviceHandle> handle;
  bool ok = false;
};

// Ticks on a thread inside `ns` every 250 ms until `done` holds or `limit`
// passes; whether it held.
bool tick_until(const TestNamespace& ns, VPN& vpn, const SessionRef& session,
                const std::function<bool()>& done, std::chrono::seconds limit) {
  return ns.run([&] {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      vpn.tick(session);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  });
}

std::string routes_on_tunnel(const TestNamespace& ns) {
  return ns.exec(fmt::format("ip route show table main dev {}", kRoutesInterface)).output;
}

size_t metric_20_routes(const std::string& table) {
  size_t n = 0;
  for (size_t at = table.find("metric 20"); at != std::string::npos;
       at = table.find("metric 20", at + 1)) {
    const size_t next = at + 9;
    n += next == table.size() || !std::isdigit(static_cast<unsigned char>(table[next]));
  }
  return n;
}

// The interface `ip route get` picks for an address in "dev".
std::string route_get(const TestNamespace& ns, const std::string& address) {
  return ns.exec("ip route get " + address).output;
}

// The last log lines, for a failure's message.
std::string last_lines(const common::log::CaptureSink& sink) {
  const auto lines = sink.lines();
  std::string out;
  for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) {
    out += lines[i].message + "\n";
  }
  return out;
}

size_t config_fetches(const fixtures::ControlService& service) {
  size_t n = 0;
  for (const auto& r : service.requests()) n += r.path == "/api/client/config/";
  return n;
}

// Whether a configuration fetch followed the first address report.
bool fetch_after_report(const fixtures::ControlService& service) {
  bool reported = false;
  for (const auto& r : service.requests()) {
    if (r.path == "/api/client/address/") reported = true;
    if (reported && r.path == "/api/client/config/") return true;
  }
  return false;
}

nlohmann::json document(bool with_exit_node, const char* subnet, bool kill_switch = false) {
  std::vector<nlohmann::json> entries{
      PeerRig::entry(1, {{"allowed_ips", {"100.64.0.1/32", subnet}}})};
  if (with_exit_node) {
    entries.push_back(PeerRig::entry(
        2, {{"exit_node", true}, {"allowed_ips", {"100.64.0.2/32", "0.0.0.0/0"}}}));
  } else {
    entries.push_back(PeerRig::entry(2));
  }
  // The configuration never expires while the test runs: each fetch after the
  // first is one the test asks for (an address report, update_config), so the
  // count of fetches does not depend on how long the tick takes.
  return PeerRig::document(entries, {{"connection_relay", "none"},
                                     {"kill_switch", kill_switch},
                                     {"config_interval_seconds", 3600}});
}

TEST(RoutesCapstone, AddressesReportedAndRoutesFollowTheConfiguration) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  Link link;
  ASSERT_TRUE(link.ok);

  // Two STUN servers and the fixture, all in "srv".
  std::vector<std::unique_ptr<Coturn>> coturns;
  for (const char* ip : kStunIps) {
    CoturnSettings settings;
    settings.listen_ips = {ip};
    settings.relay_ip = ip;
    settings.port = 3478;
    settings.secure_stun = true;  // the device asks with the relay credentials
    coturns.push_back(std::make_unique<Coturn>(link.srv, settings));
    ASSERT_TRUE(coturns.back()->start()) << ip;
  }
  // Over https (plain http goes only to loopback addresses): "control.test",
  // pinned to the fixture's address, with a certificate from a test CA.
  common::testing::TempDir pki_dir;
  const fixtures::TestPki pki(pki_dir / "ca.pem");
  auto rig = link.srv.run([&pki] {
    fixtures::ControlService::Options options;
    options.listen_address = kFixtureIp;
    options.tls = pki.issue("control.test");
    // The peers' McEliece keys (700 kB of base64 each) go uncompressed:
    // cpp-httplib compresses at brotli's slowest quality, which costs seconds
    // per key on a busy machine, all inside the first tick.
    options.compress_up_to = 64 * 1024;
    return std::make_unique<PeerRig>(2, 48, std::move(options));
  });
  rig->client.vpn_server = fmt::format("https://control.test:{}", rig->service.port());
  rig->client.resolver_settings.extra_ca_file = (pki_dir / "ca.pem").string();
  rig->client.name_resolution.address_pins["control.test"] = {
      dns::Ipv4(common::IpAddress::parse(kFixtureIp)->v4_value())};
  const auto serve = [&](const nlohmann::json& doc) {
    auto state = rig->service.state();
    state->find_device(rig->client.username, rig->client.client_host_name)->config = doc;
  };
  {
    // Keys the device takes (it refuses a McEliece key of the wrong size).
    auto state = rig->service.state();
    for (auto& peer : state->vpn_peers) {
      peer.pq_public_key = common::base64_encode(oqs::testing::mceliece_test_keys(1).public_key);
    }
  }
  serve(document(false, "10.99.0.0/16"));
  rig->client.interface_name = kRoutesInterface;
  for (const char* ip : kStunIps) {
    rig->fields.relay_servers[{ip, 3478}] =
        StunOrTurnServer{ip, 3478, Credentials{"device", "relay-pass", {}}};
  }

  common::testing::TempDir api_dir;
  RealDevice device(link.dev, api_dir.path().string(), rig->key_dir);
  ASSERT_TRUE(device.ok);

  VpnEnvironment env = system_vpn_environment("");
  auto events = std::make_shared<testing::RecordingEvents>();
  env.events = events;
  env.read_env = [](std::string_view) { return std::optional<std::string>(); };
  VPN vpn(std::move(env), device.client);
  vpn.run_state = RunState::Running;
  vpn.listen_port = kListenPort;
  const SessionRef session = rig->session();
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink, common::log::Level::Debug);

  // The LAN address from the route probe, the public one from coturn, both
  // reported signed, then the configuration fetched at once.
  const auto started = Steady::now();
  ASSERT_TRUE(tick_until(
      link.dev, vpn, session,
      [&] { return vpn.address_reported && fetch_after_report(rig->service); },
      std::chrono::seconds(30)))
      << "public " << (vpn.public_address ? vpn.public_address->to_string() : "none") << "\n"
      << last_lines(*sink);
  const double report_ms =
      std::chrono::duration<double, std::milli>(Steady::now() - started).count();
  {
    auto state = rig->service.state();
    const auto* d = state->find_device(rig->client.username, rig->client.client_host_name);
    const nlohmann::json& reported = d->reported_address;
    EXPECT_EQ(reported.value("lan_ip_address", ""), kLanIp) << reported.dump();
    EXPECT_EQ(reported.value("lan_listening_port", 0), kListenPort) << reported.dump();
    EXPECT_EQ(reported.value("public_ip_address", ""), kPublicIp) << reported.dump();
    EXPECT_EQ(reported.value("public_vpn_listening_port", 0), kListenPort) << reported.dump();
    ASSERT_FALSE(state->body_signatures.empty());
    EXPECT_TRUE(state->body_signatures.back().valid);
  }
  // The first pass fetched (no configuration yet), the report fetched again.
  EXPECT_EQ(config_fetches(rig->service), 2u);

  // The low-priority set through real `ip route`: the OVL range at once; a
  // peer the tick added takes its routed subnets on the next document.
  ASSERT_TRUE(tick_until(
      link.dev, vpn, session,
      [&] { return routes_on_tunnel(link.dev).find("100.64.0.0/10") != std::string::npos; },
      std::chrono::seconds(15)))
      << routes_on_tunnel(link.dev) << last_lines(*sink);
  std::string table = routes_on_tunnel(link.dev);
  EXPECT_NE(table.find("100.64.0.0/10 scope link metric 2147483647"), std::string::npos) << table;
  EXPECT_EQ(metric_20_routes(table), 0u) << table;

  // The exit node: metric-20 prefixes that leave the gateway, the servers,
  // the fixture and the exit node's public address outside the tunnel.
  // No real peer answers behind the exit node: the kill switch keeps it in
  // use whatever its aliveness.
  serve(document(true, "10.99.0.0/16", true));
  session.fields.update_config = true;
  ASSERT_TRUE(tick_until(
      link.dev, vpn, session,
      [&] {
        const std::string t = routes_on_tunnel(link.dev);
        return metric_20_routes(t) > 0 && t.find("10.99.0.0/16") != std::string::npos;
      },
      std::chrono::seconds(15)))
      << routes_on_tunnel(link.dev) << last_lines(*sink);
  table = routes_on_tunnel(link.dev);
  EXPECT_NE(table.find("10.99.0.0/16 scope link metric 2147483647"), std::string::npos) << table;
  table = routes_on_tunnel(link.dev);
  const size_t exit_prefixes = metric_20_routes(table);
  for (const char* outside : {"10.27.0.1", "10.27.1.1", "10.27.1.2", "10.27.1.3", "203.0.113.2"}) {
    EXPECT_EQ(route_get(link.dev, outside).find(kRoutesInterface), std::string::npos)
        << outside << ": " << route_get(link.dev, outside);
  }
  for (const char* inside : {"8.8.8.8", "10.27.1.4", "203.0.113.3"}) {
    EXPECT_NE(route_get(link.dev, inside).find(kRoutesInterface), std::string::npos)
        << inside << ": " << route_get(link.dev, inside);
  }

  // The fixture still answers; its answer is "unchanged", which applies
  // nothing: no change time, no command, the same table.
  const size_t fetches = config_fetches(rig->service);
  const common::WallTime changed_at = vpn.config_changed_at;
  const size_t changes = sink->count("Config from control service changed");
  session.fields.update_config = true;
  ASSERT_TRUE(tick_until(
      link.dev, vpn, session,
      [&] { return config_fetches(rig->service) > fetches && !vpn.config_refresh_wanted; },
      std::chrono::seconds(15)));
  EXPECT_EQ(vpn.config_changed_at, changed_at);
  EXPECT_EQ(sink->count("Config from control service changed"), changes);
  EXPECT_EQ(routes_on_tunnel(link.dev), table);

  // The next document moves the peer's subnet and drops the exit node: the
  // old route goes, the new one comes, and the exit prefixes go (by the next
  // periodic route update).
  serve(document(false, "10.98.0.0/16", true));
  session.fields.update_config = true;
  ASSERT_TRUE(tick_until(
      link.dev, vpn, session,
      [&] {
        const std::string t = routes_on_tunnel(link.dev);
        return t.find("10.98.0.0/16") != std::string::npos &&
               t.find("10.99.0.0/16") == std::string::npos && metric_20_routes(t) == 0;
      },
      std::chrono::seconds(15)))
      << routes_on_tunnel(link.dev) << last_lines(*sink);
  table = routes_on_tunnel(link.dev);
  EXPECT_NE(table.find("10.98.0.0/16 scope link metric 2147483647"), std::string::npos) << table;
  EXPECT_NE(table.find("100.64.0.0/10 scope link metric 2147483647"), std::string::npos) << table;

  std::printf("routes capstone: addresses reported and configuration applied in %.0f ms; "
              "%zu exit prefixes\n",
              report_ms, exit_prefixes);
}

// Waits (at most 5 s) on a packet socket of the interface for an empty UDP
// datagram to `to`:65535.
bool wake_datagram_seen(int fd, uint32_t to) {
  const auto end = Steady::now() + std::chrono::seconds(5);
  std::array<uint8_t, 2048> buf{};
  while (Steady::now() < end) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 20 || (buf[0] >> 4) != 4 || buf[9] != 17) continue;
    const size_t ihl = size_t(buf[0] & 15) * 4;
    if (size_t(n) < ihl + 8) continue;
    const uint32_t dst = uint32_t(buf[16]) << 24 | uint32_t(buf[17]) << 16 |
                         uint32_t(buf[18]) << 8 | uint32_t(buf[19]);
    const uint16_t port = uint16_t(buf[ihl + 2] << 8 | buf[ihl + 3]);
    const uint16_t length = uint16_t(buf[ihl + 4] << 8 | buf[ihl + 5]);
    if (dst == to && port == 65535 && length == 8) return true;
  }
  return false;
}

TEST(WakeDatagram, LeavesThroughTheTunnelInterfaceToPort65535) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  Link link;
  ASSERT_TRUE(link.ok);
  common::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "keys");
  RealDevice device(link.dev, (dir.path() / "api").string(), (dir.path() / "keys").string());
  ASSERT_TRUE(device.ok);
  ASSERT_TRUE(link.dev.ip(fmt::format("route add 100.64.0.0/10 dev {}", kRoutesInterface)));

  const common::IpAddress peer = common::IpAddress::v4(0x64400107);  // 100.64.1.7
  const bool seen = link.dev.run([&] {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return false;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = int(::if_nametoindex(kRoutesInterface));
    const timeval wait{0, 200'000};
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0 &&
              ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) == 0;
    if (ok) {
      send_to_ovl_addr(peer);
      ok = wake_datagram_seen(fd, peer.v4_value());
    }
    ::close(fd);
    return ok;
  });
  EXPECT_TRUE(seen);
}

TEST(RouteBatch, TwoThousandExclusionsAreOneIpProcess) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  TestNamespace ns("i41-batch");
  ASSERT_TRUE(ns.ip("link add wg41b type veth peer name wg41p") && ns.ip("link set wg41b up") &&
              ns.ip("link set wg41p up"));
  std::vector<netutils::IpNetwork> exclusions;
  for (uint32_t i = 0; i < 2000; ++i) {
    exclusions.push_back(netutils::IpNetwork::host(common::IpAddress::v4(12345u + i * 2147483u)));
  }
  ExitRouteInputs in;
  in.exclusions = &exclusions;
  const RouteSets sets = high_priority_sets(true, in);
  size_t processes = 0;
  const RouteCommandRunner shell = shell_route_runner();
  const RouteCommandRunner counting = [&](std::string_view line, std::string_view input) {
    ++processes;
    return shell(line, input);
  };
  const RouteTarget target{"wg41b", false, &counting};
  std::vector<netutils::IpNetwork> installed;
  const auto started = Steady::now();
  ns.run([&] { install_route_set(target, sets.v4, sets.v6, installed, true); });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  EXPECT_EQ(processes, 1u);
  const std::string table = ns.exec("ip route show dev wg41b").output;
  const size_t routes = size_t(std::count(table.begin(), table.end(), '\n'));
  EXPECT_GT(routes, 30'000u);
  EXPECT_EQ(routes + 1, installed.size());  // ::/0 is only logged
  std::printf("route batch: %zu routes in one ip process in %lld ms\n", routes,
              static_cast<long long>(took.count()));

  const RouteSets none = high_priority_sets(false, in);
  ns.run([&] { install_route_set(target, none.v4, none.v6, installed, true); });
  EXPECT_EQ(processes, 2u);
  EXPECT_EQ(ns.exec("ip route show dev wg41b").output, "");
  EXPECT_TRUE(installed.empty());
}

}  // namespace
}  // namespace wendral::vpn
