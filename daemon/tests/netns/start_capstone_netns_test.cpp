// The VPN start thread end to end in a test-made namespace: the HTTPS
// control-service fixture listens on the namespace's loopback (a test CA's
// certificate for "control.test", pinned through WENDRAL_RESOLVE), the device
// registers pending and is approved by "approved" and "update_config" events
// on its server-event stream, and the start ends with a real TUN device up
// with its address, MTU, keys, handshake method and the configured peers. A
// second start runs with the stored keys; a third finds a link of the same
// name that is not a tunnel: it is left as it was and the start ends as a
// failure with both cells at 0. The start-to-running times are printed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/session/registered_vpn.h"
#include "daemon/src/session/vpn_start_thread.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/vpn/vpn_test_support.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "tests/fixtures/control_service/control_service.h"
#include "tests/fixtures/pki/test_pki.h"

namespace wendral::session {
namespace {

namespace log = common::log;
using glenwick::testing::TestNamespace;
using vpn::testing::PeerRig;
using Steady = std::chrono::steady_clock;

constexpr const char* kUser = "tuser_carol@example.com";
constexpr const char* kToken = "tok-29cap";
constexpr const char* kHost = "carol-desk";
constexpr const char* kInterface = "wg29c";

// When the start passed its milestones (the first record of each text).
class MilestoneSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    const std::string text(record.message);
    if (record.level <= log::Level::Info) {
      std::fprintf(stderr, "[%s] %s\n", std::string(record.target).c_str(), text.c_str());
    }
    std::lock_guard lock(mu_);
    for (const char* m : {"Starting session", "Waiting for client to be approved", "Starting VPN",
                          "Initial config is", "VPN started"}) {
      if (text.starts_with(m) && !seen_.contains(m)) seen_[m] = Steady::now();
    }
  }
  [[nodiscard]] bool seen(const char* text) const {
    std::lock_guard lock(mu_);
    return seen_.contains(text);
  }
  [[nodiscard]] double ms(const char* from, const char* to) const {
    std::lock_guard lock(mu_);
    if (!seen_.contains(from) || !seen_.contains(to)) return -1;
    return std::chrono::duration<double, std::milli>(seen_.at(to) - seen_.at(from)).count();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Steady::time_point> seen_;
};

// Takes the session's front-end texts, as the message thread does.
class MessageReader {
 public:
  MessageReader(Registry& registry, VpnStartCells& cells)
      : thread_([&registry, &cells, this] {
          const auto end = Steady::now() + std::chrono::minutes(4);
          while (!stop_ && Steady::now() < end) {
            if (const SessionHandle h = cells.session_handle.load(); h != 0) {
              (void)registry.take_session_message(h);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~MessageReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The stopped tunnel's link leaves once its device has closed (at most 10 s).
bool link_gone(const TestNamespace& ns) {
  for (int i = 0; i < 200; ++i) {
    if (ns.exec(fmt::format("ip link show dev {}", kInterface)).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct StartCapstone {
  explicit StartCapstone(TestNamespace& n) : ns(n) {
    network::testing::unset_proxy_environment();
    for (const auto& sub : {"keys", "api", "tmp"}) {
      std::filesystem::create_directory(dir / sub);
      std::filesystem::permissions(dir / sub, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
    }
    // The fixture listens on the namespace's loopback, where the start looks.
    service = ns.run([&] {
      return std::make_unique<fixtures::ControlService>(
          fixtures::ControlService::Options{.tls = pki.issue("control.test")});
    });
    service->add_user({kUser, kToken, "DUMMY"});
    auto state = service->state();
    state->new_devices = fixtures::NewDevices::kPending;
    for (int i = 1; i <= 3; ++i) {
      state->relay_servers.push_back({{"address", fmt::format("127.0.0.{}", i)},
                                      {"port", 3478},
                                      {"username", "turn"},
                                      {"password", "pw"}});
    }
    for (int n = 1; n <= 2; ++n) {
      fixtures::VpnPeer peer;
      peer.endpoint_id = PeerRig::id(n).to_string();
      peer.host_name = fmt::format("peer-{}", n);
      peer.vpn_address = fmt::format("100.64.0.{}", n);
      peer.pq_public_key = common::base64_encode(oqs::testing::mceliece_test_keys(1).public_key);
      peer.handshake_public_key = PeerRig::cert_key(n);
      state->vpn_peers.push_back(std::move(peer));
    }
  }

  // The configuration the device gets once approved: two peers on the
  // namespace's loopback.
  static nlohmann::json document() {
    std::vector<nlohmann::json> entries;
    for (int n = 1; n <= 2; ++n) {
      entries.push_back(
          PeerRig::entry(n, {{"lan", fmt::format("127.0.0.1:{}", 51900 + n)}, {"public", nullptr}}));
    }
    auto doc = PeerRig::document(entries, {{"connection_relay", "none"}});
    doc["endpoints"][0]["config"]["interface"]["address"] = "100.64.0.9/24";
    return doc;
  }

  std::shared_ptr<const VpnStartSettings> settings() const {
    auto s = std::make_shared<VpnStartSettings>();
    s->registry = registry.get();
    s->env = env::fixed({{"WENDRAL_KEY_DIR", (dir / "keys").string()},
                         {"WENDRAL_RESOLVE", "control.test:127.0.0.1"}});
    s->tmpdir = [t = (dir / "tmp").string()] { return std::optional<std::string>(t); };
    s->host_name = [] { return std::optional<std::string>(kHost); };
    s->prepare_session = [d = dir.path()](Session& session) {
      session.resolver_settings = network::testing::isolated_resolvers(d);
      session.resolver_settings.extra_ca_file = (d / "ca.pem").string();
      (void)session.set_config("socket_api_path", (d / "api").string());
    };
    s->start.env = env::fixed({});
    s->start.generate_pq = []() -> ExResult<oqs::KemKeyPair> {
      const auto& keys = oqs::testing::mceliece_test_keys(0);
      return oqs::KemKeyPair{keys.public_key,
                             common::SecretBytes{std::span<const uint8_t>(keys.secret_key)}};
    };
    s->bring_up.resolved = {dir / "resolved.conf", dir / "resolved.conf.d"};
    return s;
  }

  ipc::Config config() const {
    ipc::Config c;
    c.server = fmt::format("https://control.test:{}", service->port());
    c.username = kUser;
    c.auth_token = kToken;
    c.hostname = kHost;
    c.interface_name = kInterface;
    c.auto_listen_port = true;
    c.mtu = 1380;
    c.apply_dns_search_suffix = false;
    c.use_dns_over_https = true;  // the pinned name becomes the client's address override
    return c;
  }

  // Starts the thread inside the namespace (its device, sockets and `ip`
  // commands stay there); `while_running` acts as the control service's
  // administrator. Waits at most two minutes for done.
  std::shared_ptr<VpnStartCells> start(const std::function<void()>& while_running) {
    auto cells = std::make_shared<VpnStartCells>();
    MessageReader reader(*registry, *cells);
    std::thread thread = ns.run([&] { return spawn_vpn_start_thread(config(), cells, settings()); });
    while_running();
    const auto end = Steady::now() + std::chrono::minutes(2);
    while (!cells->vpn_start_done.load() && Steady::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!cells->vpn_start_done.load()) {
      // Unblock a start that hangs so the thread can be joined.
      if (const SessionHandle h = cells->session_handle.load(); h != 0) registry->destroy_session(h);
    }
    thread.join();
    return cells;
  }

  // Hello, approval and a configuration update on the stream that the
  // start's approval wait opens (stream number `stream`).
  void approve_through_events(size_t stream) {
    ASSERT_TRUE(service->events().wait_for_opened(stream, std::chrono::seconds(60)));
    {
      auto state = service->state();
      fixtures::Device* device = state->find_device(kUser, kHost);
      ASSERT_NE(device, nullptr);
      device->approved = true;  // the administrator's approval
      device->config = document();
    }
    service->events().push_event("hello", "{}");
    service->events().push_event("approved", "{}");
    service->events().push_event("update_config", "{}");
  }

  TestNamespace& ns;
  common::testing::TempDir dir;
  fixtures::TestPki pki{dir / "ca.pem"};
  std::unique_ptr<fixtures::ControlService> service;
  std::shared_ptr<Registry> registry = Registry::create();
};

TEST(VpnStartCapstone, PendingDeviceApprovedByEventsRunsItsTunnel) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  TestNamespace ns("i29-start");
  StartCapstone rig(ns);
  auto milestones = std::make_shared<MilestoneSink>();
  std::shared_ptr<VpnStartCells> cells;
  Steady::time_point approved_at{};
  const auto started = Steady::now();
  {
    log::ScopedSink scope(milestones, log::Level::Debug);
    cells = rig.start([&] {
      rig.approve_through_events(1);
      approved_at = Steady::now();
    });
  }
  const auto finished = Steady::now();
  const double total_ms = std::chrono::duration<double, std::milli>(finished - started).count();
  ASSERT_TRUE(cells->vpn_start_done.load());
  ASSERT_NE(cells->session_handle.load(), 0);
  ASSERT_NE(cells->vpn_handle.load(), 0);
  EXPECT_TRUE(milestones->seen("Waiting for client to be approved"));
  {
    // The record keeps the fetch for its refreshes and the tick's event side.
    auto vpns = rig.registry->vpns.read("test");
    auto* record = dynamic_cast<RegisteredVpn*>((*vpns)[cells->vpn_handle.load()].get());
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(static_cast<bool>(record->vpn().config_fetch));
    EXPECT_NE(record->vpn().environment().events, nullptr);
    EXPECT_EQ(record->vpn().config_peers.size(), 2u);
    EXPECT_EQ(record->vpn().run_state, vpn::RunState::Running);
  }
  {
    // The outbound monitor runs for the session.
    auto sessions = rig.registry->sessions.read("test");
    EXPECT_TRUE((*sessions)[cells->session_handle.load()]->outbound.monitor.joinable());
  }

  const auto link = ns.exec(fmt::format("ip -d link show dev {}", kInterface));
  EXPECT_NE(link.output.find("tun"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find("mtu 1380"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
  const auto addr = ns.exec(fmt::format("ip addr show dev {}", kInterface));
  EXPECT_NE(addr.output.find("inet 100.64.0.9/24"), std::string::npos) << addr.output;

  const vpn::DeviceClient client{kInterface, (rig.dir / "api").string(), {}};
  const std::string status = vpn::wg_get(client);
  EXPECT_NE(status.find("listen_port="), std::string::npos) << status;
  EXPECT_NE(status.find("private_key="), std::string::npos) << status;
  EXPECT_NE(status.find("host_cert_public_key="), std::string::npos) << status;
  for (int n = 1; n <= 2; ++n) {
    const auto raw = common::base64_decode(PeerRig::public_key(n)).value();
    EXPECT_NE(status.find("public_key=" + common::hex_encode(raw)), std::string::npos)
        << "peer " << n << "\n" << status;
  }

  std::printf(
      "start capstone: start to running %.0f ms (keys and login up to the approval wait %.0f ms, "
      "approval wait %.0f ms; events to running %.0f ms; configuration fetch %.0f ms; "
      "bring-up %.0f ms)\n",
      total_ms, milestones->ms("Starting session", "Waiting for client to be approved"),
      milestones->ms("Waiting for client to be approved", "Starting VPN"),
      std::chrono::duration<double, std::milli>(finished - approved_at).count(),
      milestones->ms("Starting VPN", "Initial config is"),
      milestones->ms("Initial config is", "VPN started"));

  stop_vpn_and_destroy_session(*rig.registry, cells->session_handle, cells->vpn_handle);
  EXPECT_TRUE(link_gone(ns));

  // Second start, with the keys the first one stored: the device is approved
  // already, so only the stream's hello is awaited.
  const auto hello = [&](size_t stream) {
    ASSERT_TRUE(rig.service->events().wait_for_opened(stream, std::chrono::seconds(60)));
    rig.service->events().push_event("hello", "{}");
  };
  const auto again = Steady::now();
  cells = rig.start([&] { hello(2); });
  const double stored_ms = std::chrono::duration<double, std::milli>(Steady::now() - again).count();
  ASSERT_NE(cells->vpn_handle.load(), 0);
  std::printf("start capstone: with stored keys, start to running %.0f ms\n", stored_ms);
  stop_vpn_and_destroy_session(*rig.registry, cells->session_handle, cells->vpn_handle);
  ASSERT_TRUE(link_gone(ns));

  // Third start: a link of the same name that is someone else's (a bridge:
  // the kernel here has no dummy links).
  ASSERT_TRUE(ns.ip(fmt::format("link add {} type bridge", kInterface)));
  ASSERT_TRUE(ns.ip(fmt::format("addr add 10.29.9.1/24 dev {}", kInterface)));
  cells = rig.start([&] { hello(3); });
  EXPECT_TRUE(cells->vpn_start_done.load());
  EXPECT_EQ(cells->session_handle.load(), 0);
  EXPECT_EQ(cells->vpn_handle.load(), 0);
  const auto kept = ns.exec(fmt::format("ip -d addr show dev {}", kInterface));
  EXPECT_NE(kept.output.find("bridge"), std::string::npos) << kept.output;
  EXPECT_NE(kept.output.find("inet 10.29.9.1/24"), std::string::npos) << kept.output;
}

}  // namespace
}  // namespace wendral::session
