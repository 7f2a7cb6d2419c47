/*
 * Builds a session that a test can start against a local control service, and takes it down again.
 * The constructor fills the session's record, hands it to the registry and then starts a reader
 * thread, which moves message texts into a locked list until the destructor stops it. The
 * registry's clock and sleep function point back into the rig, so a long pause costs no real time
 * and runs the test's step on the thread that paused.
 */
#include "daemon/tests/session/start_rig.h"

#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "daemon/tests/control/control_test_support.h"
#include "oqs/tests/test_keys.h"

namespace wendral::session::testing {
namespace {

using namespace std::chrono_literals;

// The process id and a counter keep rigs apart, as in start-rig-4711-0 and start-rig-4711-1.
// Anything left under the same name by an earlier process is removed first.
std::filesystem::path fresh_dir() {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("start-rig-{}-{}", ::getpid(), n++);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return dir;
}

Registry::Settings rig_settings(StartRig& rig) {
  Registry::Settings s;
  s.clock = &rig.clock;
  s.message_poll = 3ms;
  s.env = env::fixed({});
  s.sleep = [&rig](std::chrono::nanoseconds d) {
    // The 3ms message poll really sleeps, because the reader thread empties the slot in real time.
    // Exactly 100ms already counts as a pause.
    if (d < 100ms) {
      std::this_thread::sleep_for(d);
      return;
    }
    // Time moves before the step runs, so on_pause sees the clock as it stands after the pause.
    rig.clock.advance(d);
    const int n = ++rig.pauses;
    if (rig.on_pause) rig.on_pause(n);
  };
  return s;
}

}  // namespace

void ScriptedEvents::start_handler(Session& session) {
  ++starts;
  set_status(session.handle,
             hello_on_start ? NotificationStatus::Active : NotificationStatus::AwaitingAck);
}

void ScriptedEvents::set_status(SessionHandle h, NotificationStatus status) {
  auto table = registry_.eventsource.write("test: handler status");
  // A handle beyond the end of the table is ignored. Otherwise the whole entry is replaced, not
  // just its status.
  if (h < table->size()) (*table)[h] = EventSource{status, ""};
}

// Members are built in the order of their declaration, which must keep dir before host, clock
// before registry and registry before events.
StartRig::StartRig(bool approve)
    : dir(fresh_dir()),
      host{env::fixed({{"HOME", dir.string()}}),
           [home = dir.string()] {
             return std::optional<key::UserEntry>(key::UserEntry{"alice", home});
           }},
      registry(Registry::create(rig_settings(*this))),
      events(*registry) {
  network::testing::unset_proxy_environment();
  service.add_user({kStartUser, kStartToken, "DUMMY"});
  service.state()->new_devices =
      approve ? fixtures::NewDevices::kApproved : fixtures::NewDevices::kPending;

  auto record = std::make_unique<Session>("network", clock, common::SystemRandom::instance(), host);
  record->resolver_settings = network::testing::isolated_resolvers(dir);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"interface_name", "wg29"},
                                                        {"key_dir", (dir / "keys").string()},
                                                        {"local_listen_port", "51820"},
                                                        {"temp_dir", dir.string()},
                                                        {"username", kStartUser},
                                                        {"vpn_server", service.url()},
                                                        {"client_host_name", kStartHost},
                                                        {"zolt_auth_token", kStartToken}}) {
    EXPECT_TRUE(record->set_config(key, value).has_value()) << key;
  }
  std::filesystem::create_directory(dir / "keys");
  std::filesystem::permissions(dir / "keys", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // Requests before the start's own key step (the login-method tests) are signed too.
  auto cert = key::load_or_create_signing_cert("Dilithium5", (dir / "keys").string(), host);
  EXPECT_TRUE(cert.has_value());
  // The check above only records a failure and goes on, so the move needs its own test.
  if (cert) record->signing_certificate = std::move(*cert);
  // The plain pointer is taken while record still owns the session, before the registry receives
  // it.
  session = record.get();
  handle = registry->make_session_static(record);

  services.events = &events;
  services.env = env::fixed({});
  // Each call asks for the same test pair, number 0, so repeated starts share one key.
  services.generate_pq = []() -> ExResult<oqs::KemKeyPair> {
    const auto& keys = oqs::testing::mceliece_test_keys(0);
    return oqs::KemKeyPair{keys.public_key,
                           common::SecretBytes{std::span<const uint8_t>(keys.secret_key)}};
  };

  // Started last because it uses registry and handle at once. The two-minute end is real time;
  // after it no more texts are collected.
  reader_ = std::thread([this] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (auto text = registry->take_session_message(handle)) texts_.lock()->push_back(*text);
      std::this_thread::sleep_for(2ms);
    }
  });
}

StartRig::~StartRig() {
  // The reader is joined before the session is destroyed, so it never polls a handle that is gone.
  stop_ = true;
  reader_.join();
  registry->destroy_session(handle);
  std::error_code ignored;
  // Passing an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir, ignored);
}

void StartRig::serve_relay_servers(int count) {
  auto relays = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    relays.push_back({{"address", fmt::format("127.0.0.{}", i + 1)},
                      {"port", 3478},
                      {"username", "turn"},
                      {"password", "pw"}});
  }
  service.state()->relay_servers = relays;
}

std::vector<fixtures::ApiRequest> StartRig::requests(const std::string& method,
                                                     const std::string& path) const {
  std::vector<fixtures::ApiRequest> out;
  for (auto& r : service.requests()) {
    // Both must match exactly, and the matches keep the order of the log.
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace wendral::session::testing
