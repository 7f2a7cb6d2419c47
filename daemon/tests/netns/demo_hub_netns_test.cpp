// The end-to-end demo's hub program as the demo starts it: inside a test-made
// namespace, on 127.0.0.1:443, with a fresh certificate for the default
// control server's name. Two devices of two accounts log in and register
// through the real control client, upload a rotating key and fetch their
// configurations: each finds the other as its one peer, relay protocol "auto",
// and the three TURN servers as relay servers. SIGTERM ends the hub with 0.
//
// The demo's front end against the real daemon in private network and mount
// namespaces (its IPC socket at /run/wendral-ipc on a tmpfs): the state, the
// refusal of network information while no VPN runs, and a missing socket.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/testing/child_process.h"
#include "common/testing/testing.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/keypair_to_server.h"
#include "daemon/src/control/registration.h"
#include "daemon/src/session/session.h"
#include "daemon/src/session/session_start.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/control/login_test_support.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "tests/fixtures/pki/test_pki.h"
#include "wendral_ipc/src/config.h"

namespace wendral {
namespace {

using glenwick::testing::run_command;
using glenwick::testing::TestNamespace;
using nlohmann::json;

constexpr const char* kServerName = "wendral.quillfern.net";

// The hub as a child process inside the namespace (ip netns exec runs it in
// its own place, so the pid is the hub's).
class HubProcess : public common::testing::ChildProcess {
 public:
  HubProcess(const TestNamespace& ns, const std::vector<std::string>& hub_args,
             const std::string& log_path)
      : ChildProcess(command(ns, hub_args), log_path) {}

 private:
  static std::vector<std::string> command(const TestNamespace& ns,
                                          const std::vector<std::string>& hub_args) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns.name(), WENDRAL_DEMO_HUB_PROGRAM};
    args.insert(args.end(), hub_args.begin(), hub_args.end());
    return args;
  }
};

// A device of one account, its identity made as session start makes it.
struct DemoDevice {
  DemoDevice(const std::filesystem::path& dir, std::string user, std::string token,
             std::string host) {
    client.username = std::move(user);
    client.zolt_auth_token = std::move(token);
    client.client_host_name = std::move(host);
    client.vpn_server = std::string(ipc::kDefaultServer) + "/";
    client.resolver_settings = network::testing::isolated_resolvers(dir);
    client.resolver_settings.extra_ca_file = (dir / "ca.pem").string();
    // The default server's name pinned to the hub, as WENDRAL_RESOLVE pins it.
    client.name_resolution.address_pins.insert_or_assign(
        kServerName, std::vector<dns::Ipv4>{dns::Ipv4::loopback()});
    client.max_connection_attempts = 1;
    client.signing_certificate = network::testing::signing_certificate(
        dir / (client.client_host_name + "-keys"), "Dilithium5");
    common::testing::write_text(dir / (client.client_host_name + ".pqkey.pub"),
                                common::base64_encode(std::vector<uint8_t>(96, 0x9c)));
  }

  // The login method, the registration and a rotating key upload; the texts
  // of the registration go to `front_end`.
  void join(const std::filesystem::path& dir, network::testing::FrontEndRig& front_end) {
    auto method = session::get_auth_method(client);
    ASSERT_TRUE(method) << method.error().debug();
    EXPECT_EQ(*method, "DUMMY");
    client.handle = front_end.handle();
    const std::vector<uint8_t> handshake_key(32, uint8_t(client.client_host_name.size()));
    const auto pair = key::generate_registration_keypair(key::make_key_policy("Curve25519"),
                                                         common::SystemClock::instance());
    ASSERT_TRUE(pair);
    const registration::RegistrationKeys keys{
        "10.30.0.1:51820", *client.signing_certificate, handshake_key,
        (dir / (client.client_host_name + ".pqkey")).string(), *pair};
    auto registered = registration::ensure_registered(client, {front_end.registry()},
                                                      client.client_host_name, keys);
    ASSERT_TRUE(registered) << registered.error().debug();
    rotating = key::generate_registration_keypair(key::make_key_policy("Curve25519"),
                                                  common::SystemClock::instance())
                   .value();
    keypair_to_server::FrontEndTexts texts;
    keypair_to_server::send_keypair(client, rotating, texts, /*reset=*/false);
    ASSERT_TRUE(rotating->activated) << ::testing::PrintToString(texts);
  }

  session::Session client{"network"};
  std::optional<key::KeypairData> rotating;
};

TEST(DemoHub, ServesOneMeshToItsAccountsUntilSigterm) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  network::testing::unset_proxy_environment();
  TestNamespace ns("i30a-hub");
  common::testing::TempDir dir;
  fixtures::TestPki pki(dir / "ca.pem");
  const auto issued = pki.issue(kServerName);
  common::testing::write_text(dir / "hub.pem", issued.cert_pem);
  common::testing::write_text(dir / "hub.key", issued.key_pem);
  const auto ready = dir / "ready";
  HubProcess hub(ns,
                 {"--listen", "127.0.0.1:443", "--cert", (dir / "hub.pem").string(), "--key",
                  (dir / "hub.key").string(), "--turn", "127.0.0.1:3478", "--turn",
                  "127.0.0.2:3478", "--turn", "127.0.0.3:3478", "--turn-user", "demo",
                  "--turn-password", "relay-pw", "--account", "tuser_ann@example.com:tok-ann",
                  "--account", "tuser_bo@example.com:tok-bo", "--ready-file", ready.string()},
                 (dir / "hub.log").string());
  ASSERT_TRUE(hub.started());
  for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << common::testing::read_text(dir / "hub.log");
  EXPECT_EQ(common::testing::read_text(ready), "127.0.0.1:443\n");

  DemoDevice ann(dir.path(), "tuser_ann@example.com", "tok-ann", "node-a");
  DemoDevice bo(dir.path(), "tuser_bo@example.com", "tok-bo", "node-b");
  ns.run([&] {
    network::testing::FrontEndRig front_end;
    ann.join(dir.path(), front_end);
    bo.join(dir.path(), front_end);
  });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // Each configuration names the device's own overlay address (by account
  // order) and the other device as its one peer, with its rotating key.
  struct Expectation {
    DemoDevice* device;
    const char* address;
    DemoDevice* peer;
    const char* peer_address;
    const char* peer_name;
  };
  for (const auto& c : {Expectation{&ann, "100.64.0.1/24", &bo, "100.64.0.2", "node-b"},
                        Expectation{&bo, "100.64.0.2/24", &ann, "100.64.0.1", "node-a"}}) {
    auto config = ns.run([&] { return network::get_config(c.device->client); });
    ASSERT_TRUE(config) << config.error().debug();
    SCOPED_TRACE(config->dump());
    EXPECT_EQ((*config)["config"]["connection_relay"], "auto");
    const json& endpoint = (*config)["endpoints"][0]["config"];
    EXPECT_EQ(endpoint["interface"]["address"], c.address);
    ASSERT_EQ(endpoint["peers"].size(), 1u);
    const json& peer = endpoint["peers"][0];
    EXPECT_EQ(peer["name"], c.peer_name);
    EXPECT_EQ(peer["vpn_ip_address"], c.peer_address);
    EXPECT_EQ(peer["public_key"], c.peer->rotating->public_key.base64_text);
    EXPECT_EQ(peer["lan"], "10.30.0.1:51820");
    EXPECT_EQ(peer["allowed_ips"], json::array({std::string(c.peer_address) + "/32"}));
  }
  auto relays = ns.run([&] { return network::get_json(ann.client, "/api/client/connection-relays/"); });
  ASSERT_TRUE(relays) << relays.error().debug();
  ASSERT_EQ(relays->size(), 3u);
  EXPECT_EQ((*relays)[2], (json{{"address", "127.0.0.3"},
                                {"port", 3478},
                                {"username", "demo"},
                                {"password", "relay-pw"}}));

  // SIGUSR1 (the direct paths are down) and SIGUSR2 (up again) change the
  // recommendations; the hub goes on serving.
  std::string log;
  for (const auto& [number, line] :
       {std::pair{SIGUSR1, "hub: direct paths down, recommending relays"},
        std::pair{SIGUSR2, "hub: direct paths up, withdrawing the relay recommendation"}}) {
    hub.signal(number);
    for (int i = 0; i < 200 && log.find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log = common::testing::read_text(dir / "hub.log");
    }
    EXPECT_NE(log.find(line), std::string::npos) << log;
    auto after =
        ns.run([&] { return network::get_json(bo.client, "/api/client/connection-relays/"); });
    EXPECT_TRUE(after) << after.error().debug();
  }

  EXPECT_EQ(hub.terminate(), std::optional<int>(0));
  log = common::testing::read_text(dir / "hub.log");
  EXPECT_NE(log.find("POST /api/client/registration/ 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-ann"), std::string::npos) << log;
}

// D: the daemon, F: the front end, T: a temporary directory. Each question
// prints its output, then "name status".
constexpr const char* kFrontEndScenario = R"SH(
set -u
D="$1"; F="$2"; T="$3"
mount -t tmpfs tmpfs /run || exit 90
mount -t tmpfs tmpfs /var/log || exit 91
ip link set lo up
export HOME="$T" TMPDIR="$T" WENDRAL_KEY_DIR="$T/keys" WENDRAL_ENABLE_TELEMETRY=false
export WENDRAL_MAX_CONNECTION_ATTEMPTS=1 WENDRAL_SERVER=https://127.0.0.1:9
"$F" --socket /run/wendral-ipc state 2>&1; echo "no-daemon $?"
"$D" --ipc >"$T/daemon.out" 2>&1 &
P=$!
# The socket file appears when the daemon binds it, a moment before it
# listens: wait for the listener, not the file.
i=0; while ! ss -xlH | grep -Eq '^u_str +LISTEN .* (/var)?/run/wendral-ipc ' && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
"$F" --socket /run/wendral-ipc state 2>&1; echo "state $?"
"$F" --socket /run/wendral-ipc network-info 2>&1; echo "network-info $?"
"$F" --socket /run/wendral-ipc 2>&1; echo "usage $?"
kill -TERM $P; wait $P; echo "daemon $?"
)SH";

TEST(DemoFrontEnd, AsksTheRunningDaemonOverItsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  common::testing::TempDir dir;
  common::testing::write_text(dir / "scenario.sh", kFrontEndScenario);
  const auto r = run_command(std::string("unshare --net --mount --propagation private sh ") +
                                 (dir / "scenario.sh").string() + " " + WENDRAL_DAEMON_PROGRAM +
                                 " " + WENDRAL_DEMO_FRONTEND_PROGRAM + " " + dir.path().string(),
                             std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string& out = r.output;
  EXPECT_NE(out.find("cannot send to /run/wendral-ipc: ConnectFailed\nno-daemon 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nVPNIdle\nstate 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("no network information: VPNIdle StateError\nnetwork-info 1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("usage 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("daemon 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace wendral
