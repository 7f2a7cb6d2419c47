#include "daemon/src/session/vpn_start_thread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/session/session_test_support.h"
#include "tests/fixtures/pki/test_pki.h"

namespace wendral::session {
namespace {

using common::log::CaptureSink;
using common::log::ScopedSink;
using Env = std::map<std::string, std::string, std::less<>>;

// What the start gave the session, seen from inside its start.
struct Seen {
  bool started = false;
  SessionHandle cell_during_start = 0;
  uint16_t secure_relay_port = 0;
  uint32_t max_connection_attempts = 0;
  uint16_t injection_port = 0;
  dns::AddressPins pins;
  std::string interface_name;
  uint16_t local_listen_port = 0;
  std::string client_host_name;
  std::string temp_dir;
  std::optional<uint16_t> init_mtu;
  std::string extra_ca_file;
};

struct ThreadRig {
  common::testing::TempDir dir;
  std::shared_ptr<Registry> registry = Registry::create();
  std::shared_ptr<VpnStartCells> cells = std::make_shared<VpnStartCells>();
  Env env{{"WENDRAL_KEY_DIR", (dir / "keys").string()}};
  std::optional<std::string> tmpdir = dir.path().string();
  ipc::Config config;
  // TMPDIR and the host name as production reads them, not the fixed ones.
  bool system_sources = false;
  Seen seen;
  // The session start's outcome.
  std::function<ExResult<void>(Session&)> outcome = [](Session&) {
    return ex(ExceptionType::AuthenticationFailure, "test stops here");
  };

  ThreadRig() {
    config.server = "http://127.0.0.1:9";
    config.username = "tuser_a";
    config.hostname = "";
    config.interface_name = std::nullopt;
    config.auto_listen_port = true;
    config.local_listen_port = 4000;
  }

  void run() {
    auto settings = std::make_shared<VpnStartSettings>();
    settings->registry = registry.get();
    settings->env = env::fixed(env);
    if (!system_sources) {
      settings->tmpdir = [t = tmpdir] { return t; };
      settings->host_name = [] { return std::optional<std::string>("system-host"); };
    }
    settings->start_session = [this](Session& s) {
      seen.started = true;
      seen.cell_during_start = cells->session_handle.load();
      seen.secure_relay_port = s.secure_relay_port;
      seen.max_connection_attempts = s.max_connection_attempts;
      seen.injection_port = s.injection_port;
      seen.pins = s.name_resolution.address_pins;
      seen.interface_name = s.interface_name;
      seen.local_listen_port = s.local_listen_port;
      seen.client_host_name = s.client_host_name;
      seen.temp_dir = s.temp_dir;
      seen.init_mtu = s.init_mtu;
      seen.extra_ca_file = s.resolver_settings.extra_ca_file;
      return outcome(s);
    };
    spawn_vpn_start_thread(config, cells, settings).join();
  }

  // A failed start: done, both cells 0, no session left.
  void expect_failed_cleanly(const std::string& what) const {
    EXPECT_TRUE(cells->vpn_start_done.load()) << what;
    EXPECT_EQ(cells->session_handle.load(), 0) << what;
    EXPECT_EQ(cells->vpn_handle.load(), 0) << what;
    auto sessions = registry->sessions.read("test");
    for (const auto& s : *sessions) EXPECT_EQ(s, nullptr) << what;
  }
};

TEST(VpnStartThread, EnvironmentNumbers) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<uint32_t> expected;  // none: the start stops before the session exists
  };
  const std::vector<Case> cases = {
      {"WENDRAL_SECURE_RELAY_PORT", std::nullopt, 8080},
      {"WENDRAL_SECURE_RELAY_PORT", "", 8080},
      {"WENDRAL_SECURE_RELAY_PORT", "+", 8080},
      {"WENDRAL_SECURE_RELAY_PORT", "-1", 8080},
      {"WENDRAL_SECURE_RELAY_PORT", "65536", 8080},
      {"WENDRAL_SECURE_RELAY_PORT", "80a", 8080},
      {"WENDRAL_SECURE_RELAY_PORT", "+8443", 8443},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", std::nullopt, 0},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "+3", 3},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "4294967295", 4294967295u},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "4294967296", std::nullopt},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "", std::nullopt},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "-", std::nullopt},
      {"WENDRAL_INJECTION_PORT", "+9000", 9000},
      {"WENDRAL_INJECTION_PORT", "65536", std::nullopt},
      {"WENDRAL_INJECTION_PORT", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    ThreadRig rig;
    if (c.value) rig.env[c.name] = *c.value;
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    rig.run();
    const std::string what = std::string(c.name) + "=" + c.value.value_or("(unset)");
    rig.expect_failed_cleanly(what);
    EXPECT_EQ(rig.seen.started, c.expected.has_value()) << what;
    EXPECT_TRUE(sink->contains("VPN start thread completed with failure")) << what;
    if (!c.expected) {
      // The variable named, as start-up names it, in the log and the failure line.
      const std::string refused = "Invalid " + std::string(c.name) + " value " + *c.value + ": ";
      EXPECT_TRUE(sink->contains(refused)) << what;
      EXPECT_TRUE(rig.cells->failure.starts_with(refused)) << what << ": " << rig.cells->failure;
      continue;
    }
    const std::string_view name = c.name;
    const uint32_t got = name == "WENDRAL_SECURE_RELAY_PORT" ? rig.seen.secure_relay_port
                         : name == "WENDRAL_INJECTION_PORT"  ? rig.seen.injection_port
                                                             : rig.seen.max_connection_attempts;
    EXPECT_EQ(got, *c.expected) << what;
  }
}

// The pins reach the session; a malformed entry (start_environment_test has
// them all) fails the start before the session exists.
TEST(VpnStartThread, ResolveEntriesReachTheSessionOrFailTheStart) {
  ThreadRig rig;
  rig.env["WENDRAL_RESOLVE"] = "svc:10.0.0.5";
  rig.run();
  ASSERT_TRUE(rig.seen.pins.contains("svc"));
  EXPECT_EQ(rig.seen.pins.at("svc")[0].to_string(), "10.0.0.5");
  EXPECT_EQ(rig.seen.pins.at("localhost")[0].to_string(), "127.0.0.1");

  ThreadRig bad;
  bad.env["WENDRAL_RESOLVE"] = "svc:10.0.0.5,broken";
  bad.run();
  EXPECT_FALSE(bad.seen.started);
  bad.expect_failed_cleanly("WENDRAL_RESOLVE");
  EXPECT_EQ(bad.cells->failure,
            "Invalid WENDRAL_RESOLVE value svc:10.0.0.5,broken: \"broken\" is not name:address");
}

TEST(VpnStartThread, SettingsFromTheConfiguration) {
  ThreadRig rig;
  fixtures::TestPki pki(rig.dir / "ca.pem");
  rig.env["WENDRAL_INIT_MTU"] = "1200";
  rig.env["WENDRAL_EXTRA_CA_FILE"] = (rig.dir / "ca.pem").string();
  rig.run();
  ASSERT_TRUE(rig.seen.started);
  EXPECT_EQ(rig.seen.extra_ca_file, (rig.dir / "ca.pem").string());
  EXPECT_NE(rig.seen.cell_during_start, 0);  // published before the start began
  EXPECT_EQ(rig.seen.interface_name, "wendral");
  EXPECT_EQ(rig.seen.local_listen_port, 0);  // auto_listen_port
  EXPECT_EQ(rig.seen.client_host_name, "system-host");  // an empty one keeps it
  EXPECT_EQ(rig.seen.temp_dir, (rig.dir / "quillfern-wendral").string());
  EXPECT_EQ(rig.seen.init_mtu, 1200);
  struct stat st {};
  ASSERT_EQ(::lstat((rig.dir / "quillfern-wendral").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ThreadRig named;
  named.config.interface_name = "wg7";
  named.config.auto_listen_port = false;
  named.config.hostname = "from-config";
  named.env["WENDRAL_TEMP_DIR"] = (named.dir / "elsewhere").string();
  named.run();
  EXPECT_EQ(named.seen.interface_name, "wg7");
  EXPECT_EQ(named.seen.local_listen_port, 4000);
  EXPECT_EQ(named.seen.client_host_name, "from-config");
  EXPECT_EQ(named.seen.temp_dir, (named.dir / "elsewhere").string());
  // The default directory is made all the same.
  EXPECT_TRUE(std::filesystem::is_directory(named.dir / "quillfern-wendral"));
}

// Production settings: the temporary directory goes under $TMPDIR and the
// session starts with the system's host name.
TEST(VpnStartThread, ReadsTmpdirAndTheSystemHostName) {
  ThreadRig rig;
  rig.system_sources = true;
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_EQ(::setenv("TMPDIR", rig.dir.path().c_str(), 1), 0);
  rig.run();
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(rig.seen.started);
  EXPECT_TRUE(rig.seen.temp_dir.starts_with(rig.dir.path().string() + "/")) << rig.seen.temp_dir;
  const auto host = ipc::get_hostname();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(rig.seen.client_host_name, *host);
}

// The probe: another local user takes the shared name first, as a directory
// of their own or a link. The start goes on in a private directory of a
// unique name instead of failing.
TEST(VpnStartThread, ATempDirNameTakenByAnotherUserIsAvoided) {
  common::testing::TempDir dir;
  const auto taken = dir.path() / "quillfern-wendral";
  std::filesystem::create_directory_symlink(dir.path(), taken);
  std::vector<std::string> used;
  auto first = default_temp_dir(dir.path().string());
  ASSERT_TRUE(first) << first.error().debug();
  used.push_back(*first);
  if (::geteuid() == 0) {  // only root can give a directory away
    std::filesystem::remove(taken);
    std::filesystem::create_directory(taken);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    auto second = default_temp_dir(dir.path().string());
    ASSERT_TRUE(second) << second.error().debug();
    used.push_back(*second);
  }
  for (const auto& path : used) {
    EXPECT_TRUE(path.starts_with(taken.string() + "-")) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(VpnStartThread, EveryFailureEndsWithBothCellsAtZero) {
  struct Case {
    const char* what;
    std::function<void(ThreadRig&)> arrange;
    const char* logged;
  };
  const std::vector<Case> cases = {
      // The cause goes with the failure line: the session and its errors do not stay.
      {"session start fails", [](ThreadRig&) {},
       "Failed to start session: Exception { exception_type: AuthenticationFailure, message: "
       "\"test stops here\" }"},
      {"TMPDIR not UTF-8", [](ThreadRig& r) { r.tmpdir = std::string("/tmp/\xff"); },
       "Path encoding trouble"},
      // (A link or another user's directory at the name is avoided, see above.)
      {"TMPDIR cannot hold a directory",
       [](ThreadRig& r) {
         common::testing::write_text(r.dir / "file", "x");
         r.tmpdir = (r.dir / "file" / "tmp").string();
       },
       "Failed to create directory"},
      {"start throws",
       [](ThreadRig& r) {
         r.outcome = [](Session&) -> ExResult<void> { throw std::runtime_error("boom"); };
       },
       "VPN start ended by an exception: boom"},
      // Checked at start-up, and again at each start: the file may have gone.
      {"extra CA file gone",
       [](ThreadRig& r) { r.env["WENDRAL_EXTRA_CA_FILE"] = (r.dir / "gone.pem").string(); },
       "Invalid WENDRAL_EXTRA_CA_FILE value "},
      {"configuration fetch fails",
       [](ThreadRig& r) { r.outcome = [](Session&) -> ExResult<void> { return {}; }; },
       "Failed to start VPN: Exception { exception_type: ConfigurationFetchFailed, message: "
       "\"Could not start vpn: Config fetch failed.\" }"},
  };
  for (const auto& c : cases) {
    ThreadRig rig;
    c.arrange(rig);
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    rig.run();
    rig.expect_failed_cleanly(c.what);
    EXPECT_TRUE(sink->contains(c.logged)) << c.what;
    EXPECT_NE(rig.cells->failure.find(c.logged), std::string::npos) << c.what;
    EXPECT_TRUE(sink->contains("VPN start thread completed with failure")) << c.what;
  }
}

// A stop while the session starts: the start ends with ClientRequestedToStop,
// which is what the user asked for, not an error. With a stopper (the connect
// thread took the handle and destroys the session) the start leaves the
// destroy to it; alone (a stop line in the login) it destroys the session itself.
TEST(VpnStartThread, AStopDuringTheStartIsNoErrorAndDestroysTheSessionOnce) {
  for (const bool stopper : {true, false}) {
    SCOPED_TRACE(stopper ? "stopped by the connect thread" : "stopped in the login");
    ThreadRig rig;
    std::thread stop;
    rig.outcome = [&](Session& s) -> ExResult<void> {
      if (!stopper) return ex(ExceptionType::ClientRequestedToStop, "Authentication aborted");
      // The stop marks the session Destroy, then waits for the sessions lock
      // that this start holds; the start sees the mark and returns.
      stop = std::thread([&] {
        stop_vpn_and_destroy_session(*rig.registry, rig.cells->session_handle,
                                     rig.cells->vpn_handle);
      });
      for (int i = 0; i < 20000; ++i) {
        if (rig.registry->get_session_status(s.handle) == network::SessionStatus::Destroy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return ex(ExceptionType::ClientRequestedToStop, "The session was destroyed");
    };
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    rig.run();
    if (stop.joinable()) stop.join();
    rig.expect_failed_cleanly("stop");
    EXPECT_EQ(sink->messages_at(common::log::Level::Error), std::vector<std::string>{});
    const auto infos = sink->messages_at(common::log::Level::Info);
    EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                            [](const std::string& m) {
                              return m.starts_with("Failed to start session: Exception { "
                                                   "exception_type: ClientRequestedToStop");
                            }),
              1);
    EXPECT_EQ(sink->count("Destroyed session"), 1u);
  }
}

}  // namespace
}  // namespace wendral::session
