/*
 * Runs a VPN start against a control service inside a network namespace and times the log
 * milestones it passes. The constructor fills the service with a user, relays and two peers;
 * `config` and `settings` then describe one start to match them. `start` spawns the start thread
 * and drains the session's messages beside it, while the caller's callback plays the administrator
 * through `approve_through_events` or `hello`. These threads meet in the atomic cells, where a
 * zero session handle means no session yet. `forget_device_and_keys` belongs between starts, since
 * it removes the key directory.
 */
#include "daemon/tests/netns/vpn_start_rig.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/vpn/vpn_test_support.h"
#include "oqs/tests/test_keys.h"

namespace wendral::session::testing {
namespace {

namespace log = common::log;
using vpn::testing::PeerRig;
using Steady = std::chrono::steady_clock;

constexpr const char* kToken = "tok-29cap";

// Takes the session's front-end texts, as the message thread does.
class MessageReader {
 public:
  MessageReader(Registry& registry, VpnStartCells& cells)
      : thread_([&registry, &cells, this] {
          // Outlasts `start` even when its callback uses up a 60-second stream wait before the
          // two-minute wait for done.
          const auto end = Steady::now() + std::chrono::minutes(4);
          while (!stop_ && Steady::now() < end) {
            if (const SessionHandle h = cells.session_handle.load(); h != 0) {
              (void)registry.take_session_message(h);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  // Joins here because the loop holds references to the registry and the cells, which must outlive
  // it.
  ~MessageReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before `thread_`, so it is initialised before the new thread first reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Prefixes of log texts that also serve as the map's keys: `seen` and `ms` find a milestone only
// by the exact string listed here.
constexpr const char* kMilestones[] = {"Starting session", "Attempting authentication with server",
                                       "Waiting for client to be approved", "Starting VPN",
                                       "Initial config is", "VPN started"};

}  // namespace

void MilestoneSink::write(const log::Record& record) {
  const std::string text(record.message);
  // Taken before the echo and the lock, so neither a slow stderr nor a wait for the mutex shifts
  // the milestone.
  const auto now = Steady::now();
  if (echo_ == Echo::kAll || (echo_ == Echo::kInfo && record.level <= log::Level::Info)) {
    std::fprintf(stderr, "%9.1f [%s] %s\n",
                 std::chrono::duration<double, std::milli>(now - made_).count(),
                 std::string(record.target).c_str(), text.substr(0, 200).c_str());
  }
  std::lock_guard lock(mu_);
  for (const char* m : kMilestones) {
    // The first record wins: a text logged again on a later pass keeps its earlier time until
    // `clear`.
    if (text.starts_with(m) && !seen_.contains(m)) seen_[m] = now;
  }
}

bool MilestoneSink::seen(const char* text) const {
  std::lock_guard lock(mu_);
  return seen_.contains(text);
}

double MilestoneSink::ms(const char* from, const char* to) const {
  std::lock_guard lock(mu_);
  if (!seen_.contains(from) || !seen_.contains(to)) return -1;
  // With `from` at 120 ms and `to` at 470 ms this gives 350; the sign turns negative if `to` was
  // passed first.
  return std::chrono::duration<double, std::milli>(seen_.at(to) - seen_.at(from)).count();
}

void MilestoneSink::clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

VpnStartRig::VpnStartRig(glenwick::testing::TestNamespace& n) : ns(n) {
  network::testing::unset_proxy_environment();
  make_directories();
  // The fixture listens on the namespace's loopback, where the start looks.
  service = ns.run([&] {
    return std::make_unique<fixtures::ControlService>(
        fixtures::ControlService::Options{.tls = pki.issue("control.test")});
  });
  service->add_user({kStartUser, kToken, "DUMMY"});
  auto state = service->state();
  // A newly registered device waits for approval, which `approve_through_events` gives.
  state->new_devices = fixtures::NewDevices::kPending;
  for (int i = 1; i <= 3; ++i) {
    state->relay_servers.push_back({{"address", fmt::format("127.0.0.{}", i)},
                                    {"port", 3478},
                                    {"username", "turn"},
                                    {"password", "pw"}});
  }
  // The numbers 1 and 2 also pick the entries in `document`, so both loops must cover the same
  // peers.
  for (int n = 1; n <= 2; ++n) {
    fixtures::VpnPeer peer;
    peer.endpoint_id = PeerRig::id(n).to_string();
    peer.host_name = fmt::format("peer-{}", n);
    peer.vpn_address = fmt::format("100.64.0.{}", n);
    // Both peers share test key pair 1; the device itself gets pair 0 from `settings` unless it
    // generates its own.
    peer.pq_public_key = common::base64_encode(oqs::testing::mceliece_test_keys(1).public_key);
    peer.handshake_public_key = PeerRig::cert_key(n);
    state->vpn_peers.push_back(std::move(peer));
  }
}

// Can run again over existing directories: `create_directory` does not fail on them, and the mode
// is set to owner-only whatever the umask was.
void VpnStartRig::make_directories() {
  for (const auto& sub : {"keys", "api", "tmp"}) {
    std::filesystem::create_directory(dir / sub);
    std::filesystem::permissions(dir / sub, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
}

nlohmann::json VpnStartRig::document() {
  std::vector<nlohmann::json> entries;
  for (int n = 1; n <= 2; ++n) {
    entries.push_back(
        PeerRig::entry(n, {{"lan", fmt::format("127.0.0.1:{}", 51900 + n)}, {"public", nullptr}}));
  }
  auto doc = PeerRig::document(entries, {{"connection_relay", "none"}});
  doc["endpoints"][0]["config"]["interface"]["address"] = "100.64.0.9/24";
  return doc;
}

std::shared_ptr<const VpnStartSettings> VpnStartRig::settings(bool fresh_pq) const {
  auto s = std::make_shared<VpnStartSettings>();
  // A raw pointer: the rig must outlive the settings and any start that uses them.
  s->registry = registry.get();
  s->env = env::fixed({{"WENDRAL_KEY_DIR", (dir / "keys").string()},
                       {"WENDRAL_RESOLVE", "control.test:127.0.0.1"}});
  s->tmpdir = [t = (dir / "tmp").string()] { return std::optional<std::string>(t); };
  s->host_name = [] { return std::optional<std::string>(kStartHost); };
  s->prepare_session = [d = dir.path()](Session& session) {
    session.resolver_settings = network::testing::isolated_resolvers(d);
    // The same path that `pki` is given in the header, so the session can verify the certificate
    // for control.test.
    session.resolver_settings.extra_ca_file = (d / "ca.pem").string();
    (void)session.set_config("socket_api_path", (d / "api").string());
  };
  s->start.env = env::fixed({});
  if (!fresh_pq) {
    // Hands in a ready pair because generating a McEliece key is slow and would dominate the
    // start's time.
    s->start.generate_pq = []() -> ExResult<oqs::KemKeyPair> {
      const auto& keys = oqs::testing::mceliece_test_keys(0);
      return oqs::KemKeyPair{keys.public_key,
                             common::SecretBytes{std::span<const uint8_t>(keys.secret_key)}};
    };
  }
  // Keeps the resolver files of the bring-up under the rig's own directory instead of the
  // system's.
  s->bring_up.resolved = {dir / "resolved.conf", dir / "resolved.conf.d"};
  return s;
}

ipc::Config VpnStartRig::config() const {
  ipc::Config c;
  c.server = fmt::format("https://control.test:{}", service->port());
  // User and token must equal those added in the constructor, and the host name is what
  // `approve_through_events` looks the device up by.
  c.username = kStartUser;
  c.auth_token = kToken;
  c.hostname = kStartHost;
  c.interface_name = kStartInterface;
  c.auto_listen_port = true;
  c.mtu = 1380;
  c.apply_dns_search_suffix = false;
  c.use_dns_over_https = true;  // the pinned name becomes the client's address override
  return c;
}

std::shared_ptr<VpnStartCells> VpnStartRig::start(const std::function<void()>& while_running,
                                               bool fresh_pq) {
  auto cells = std::make_shared<VpnStartCells>();
  MessageReader reader(*registry, *cells);
  // A Linux thread inherits the network namespace of its creator, so spawning inside `ns.run` is
  // enough to keep the start there.
  std::thread thread =
      ns.run([&] { return spawn_vpn_start_thread(config(), cells, settings(fresh_pq)); });
  // Runs on the caller's thread, and the two minutes below count only from its return.
  while_running();
  const auto end = Steady::now() + std::chrono::minutes(2);
  while (!cells->vpn_start_done.load() && Steady::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!cells->vpn_start_done.load()) {
    if (const SessionHandle h = cells->session_handle.load(); h != 0) registry->destroy_session(h);
  }
  thread.join();
  return cells;
}

bool VpnStartRig::approve_through_events(size_t stream) {
  if (!service->events().wait_for_opened(stream, std::chrono::seconds(60))) return false;
  {
    auto state = service->state();
    fixtures::Device* device = state->find_device(kStartUser, kStartHost);
    // The stream can be open while no device is registered under this user and host; then there is
    // nothing to approve.
    if (device == nullptr) return false;
    device->approved = true;  // the administrator's approval
    device->config = document();
  }
  // The approval and the configuration are already in the service's state, so a start that reacts
  // to these events at once finds both.
  service->events().push_event("hello", "{}");
  service->events().push_event("approved", "{}");
  service->events().push_event("update_config", "{}");
  return true;
}

bool VpnStartRig::hello(size_t stream) {
  if (!service->events().wait_for_opened(stream, std::chrono::seconds(60))) return false;
  service->events().push_event("hello", "{}");
  return true;
}

bool VpnStartRig::link_gone() const {
  for (int i = 0; i < 200; ++i) {
    // A nonzero exit from `ip link show` is read as the link being gone; 200 tries with 50 ms
    // pauses make the 10 seconds.
    if (ns.exec(fmt::format("ip link show dev {}", kStartInterface)).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void VpnStartRig::forget_device_and_keys() {
  {
    auto state = service->state();
    // Drops only this user's device on this host; other devices stay registered.
    std::erase_if(state->devices, [](const fixtures::Device& d) {
      return d.username == kStartUser && d.host_name == kStartHost;
    });
  }
  // Both sides must forget: without its old keys the next start makes new ones, and the directory
  // has to exist again for them.
  std::filesystem::remove_all(dir / "keys");
  make_directories();
}

}  // namespace wendral::session::testing
