/*
 * Builds a relay setup inside one network namespace and drives the relay manager through it step
 * by step. The constructor prepares the control-service fixture, the client's identity and the VPN
 * record, while start() brings up coturn and the device, so it has to succeed before step() or
 * read_status(). Both the manager and the accessors reach the relay record through one table slot,
 * chosen by the client's handle. A test changes something, calls read_status() when the device's
 * view matters, then step(), and compares record() with what requests() counts.
 */
#include "daemon/tests/netns/relay_rig.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/random.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/vpn/bring_up.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/relay_server_list.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn::testing {
namespace {

constexpr const char* kInterface = "wg26";
// The certificate, the address pin and the service URL all use this name, so they have to change
// together.
constexpr const char* kHost = "control.test";

// Checks `ok` every 50 ms for at most five seconds.
template <class F>
bool within_five_seconds(F ok) {
  for (int i = 0; i < 100; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the final sleep, so a condition met during those 50 ms still counts.
  return ok();
}

key::WgKey random_private_key() {
  std::array<uint8_t, 32> raw{};
  common::SystemRandom::instance().fill(raw);
  raw[0] &= 248;  // an X25519 private key as the device keeps it (RFC 7748 clamping)
  // Clears the top bit and sets the one below it: 0xff becomes 0x7f and 0x00 becomes 0x40.
  raw[31] = static_cast<uint8_t>((raw[31] & 127) | 64);
  return key::keypair_from_base64(common::base64_encode(raw)).value();
}

glenwick::testing::CoturnSettings coturn_settings() {
  glenwick::testing::CoturnSettings settings;
  settings.secure_stun = true;  // the device's STUN request carries the relay credentials
  return settings;
}

}  // namespace

RelayRig::RelayRig(const std::string& tag, std::optional<std::string> handed_password)
    : ns(tag), pki(dir / "ca.pem"), coturn(ns, coturn_settings()) {
  network::testing::unset_proxy_environment();
  // The device's configuration and the DeviceClient both name this directory, so it exists before
  // start() opens the device.
  std::filesystem::create_directory(dir / "api");
  // The fixture listens on the namespace's loopback, under a name the hosts
  // file gives.
  service = ns.run([&] {
    return std::make_unique<fixtures::ControlService>(
        fixtures::ControlService::Options{.tls = pki.issue(kHost)});
  });
  // Index of this session's slot in the table, which is resized to two below so that slot 1
  // exists.
  client.handle = 1;
  client.resolver_settings = network::testing::isolated_resolvers(dir.path());
  client.resolver_settings.extra_ca_file = (dir / "ca.pem").string();
  // The fixture's name is pinned to the namespace's loopback; a client with
  // DoH on connects to pinned names directly.
  client.name_resolution.use_dns_over_https = true;
  client.name_resolution.address_pins[kHost] = {dns::Ipv4({127, 0, 0, 1})};
  network::testing::set_identity(client, service->url(kHost),
                                 network::testing::signing_certificate(dir / "keys"));
  network::testing::register_with(*service, client);

  const auto& turn = coturn.settings();
  const std::string host = server().ip().to_string();
  // The list carries coturn's own password; a `handed_password` changes only the credentials route
  // below.
  service->state()->relay_servers = nlohmann::json::array(
      {{{"address", host}, {"port", turn.port}, {"username", turn.user}, {"password", turn.password}}});
  const std::string password = handed_password.value_or(turn.password);
  service->add_route({"GET", std::string(kRelayListPath) + host,
                      [user = turn.user, password](const fixtures::ApiRequest&,
                                                   fixtures::ServiceState&) {
                        // The handler runs long after the constructor has returned, so it holds
                        // copies of the user and password.
                        return fixtures::Reply::json(200,
                                                     {{"username", user}, {"password", password}});
                      }});
  fields.enough_relay_servers = true;
  table.write("rig")->resize(2);

  VpnEnvironment env;
  env.clock = &common::SystemClock::instance();
  // Points into this rig, one reason it can't be copied; `vpn` is declared after `relays` and so
  // is destroyed before it.
  env.relays = &relays;
  vpn = std::make_unique<VPN>(env, DeviceClient{kInterface, (dir / "api").string(), {}});
}

RelayRig::~RelayRig() {
  // The device (and its TURN runtime) goes before coturn, the fixture and the
  // namespace.
  if (vpn) vpn->device.reset();
}

common::SocketAddress RelayRig::server() const {
  return {common::IpAddress::v4({127, 0, 0, 1}), coturn.settings().port};
}

common::Status RelayRig::start() {
  if (!coturn.start()) return common::fail("coturn did not start");
  glenwick::device::DeviceConfig config;
  config.socket_api_path = (dir / "api").string();
  // Opened inside the namespace, so that the interface and the device's sockets belong to it.
  auto opened = ns.run([&] { return real_device_factory()(kInterface, config); });
  if (!opened) return common::fail(opened.error().debug());
  vpn->device = std::move(*opened);

  const DeviceClient& device = vpn->device_client;
  const key::Certificate cert =
      key::load_or_create_handshake_cert((dir / "cert").string()).value();
  auto took = send_host_cert(device, cert);
  if (!took || *took != "errno=0\n\n") return common::fail("the device refused its certificate");
  (void)set_interface_private_key(device, random_private_key());
  // The STUN request further down needs open sockets, so wait for them first.
  if (!within_five_seconds([&] { return vpn->device->listening(); })) {
    return common::fail("the device's listen sockets did not open");
  }
  auto set = wg_send(device, "set=1", "relay_protocol=udp");
  if (!set || get_status_value(*set, "errno") != "0") return common::fail("relay_protocol=udp");
  vpn->relay_protocol = "udp";

  const auto& turn = coturn.settings();
  set = wg_send(device, "set=1",
                fmt::format("stun_creds_username={}\nstun_creds_password={}\nstun_request={}",
                            turn.user, turn.password, server()));
  if (!set || get_status_value(*set, "errno") != "0") return common::fail("stun_request");
  // An accepted request only means the device took the settings; the server appears in its status
  // once coturn has answered.
  if (!within_five_seconds(
          [&] { return !get_status_value(wg_get(device), "recommended_relay_servers").empty(); })) {
    return common::fail("coturn never answered the device's STUN request");
  }
  read_status();
  return {};
}

void RelayRig::step() {
  ns.run([&] { ConnectionRelay::step(session(), *vpn); });
}

void RelayRig::read_status() { vpn->take_tunnel_status(session(), wg_get(vpn->device_client)); }

std::optional<ConnectionRelay> RelayRig::record() {
  auto rows = table.read("rig");
  const auto& slot = (*rows)[client.handle];
  // Returns a copy, so a caller has to ask again after step() to see the new status.
  return slot ? std::optional<ConnectionRelay>(*slot) : std::nullopt;
}

// Resets the pointer but keeps the slot, so the handle remains a valid index.
void RelayRig::clear_record() { (*table.write("rig"))[client.handle].reset(); }

bool RelayRig::credentials_round_trip() {
  const std::string path = std::string(kRelayListPath) + server().ip().to_string();
  return ns.run([&] { return network::get_json(client, path).has_value(); });
}

size_t RelayRig::requests(std::string_view method, std::string_view path) const {
  size_t n = 0;
  // Each match adds one. The path must match in full, so a credentials request, which ends in the
  // server's address, isn't counted under kRelayListPath alone.
  for (const auto& r : service->requests()) n += r.method == method && r.path == path;
  return n;
}

}  // namespace wendral::vpn::testing
