/*
 * Checks how the DNS search suffix is put into and taken out of a systemd-resolved drop-in file,
 * and how signals are blocked for a thread. The fixture points the functions at a temporary
 * directory and catches systemctl calls with a script that records them. Each test then compares
 * the files left behind with the restarts recorded, since a restart should follow a change and
 * nothing else.
 */
#include "daemon/src/host/utils_unix_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/tests/host/fake_programs.h"

namespace wendral::utils_unix {
namespace {
namespace fs = std::filesystem;
namespace log = common::log;
using common::testing::read_text;
using common::testing::TempDir;
using common::testing::write_text;

// A host with systemd-resolved in a TempDir and a fake systemctl that notes its calls.
class ResolvedHost : public ::testing::Test {
 protected:
  // The presence of resolved.conf is what marks the host as using resolved. The drop-in directory
  // is only named here, not created, so apply has to make it. The script adds one line per call
  // and exits with 0.
  ResolvedHost() {
    write_text(etc_ / "resolved.conf", "[Resolve]\n");
    paths_.resolved_conf = etc_ / "resolved.conf";
    paths_.drop_in_dir = etc_ / "resolved.conf.d";
    bin_.add("systemctl", "echo \"$*\" >> '" + calls_file() + "'");
  }
  std::string calls_file() const { return bin_.scratch("systemctl-calls"); }
  std::string calls() const {
    // The script creates the file on its first call, so a missing file means no calls.
    return fs::exists(calls_file()) ? read_text(calls_file()) : std::string();
  }
  fs::path drop_in() const { return paths_.drop_in_dir / "10-wendraldomains.conf"; }

  TempDir etc_;
  testing::FakePrograms bin_;
  ResolvedPaths paths_;
};

TEST_F(ResolvedHost, ApplyWritesTheDropInAndRestartsResolved) {
  // The domain is what follows the first dot: "node7.corp.mesh" gives "corp.mesh".
  ASSERT_TRUE(apply_dns_search_suffix("node7.corp.mesh", paths_).has_value());
  EXPECT_EQ(
      read_text(drop_in()),
      "# dropin for resolved to add Wendral DNS search suffix\n[Resolve]\nDomains=corp.mesh\n");
  struct stat st;
  ASSERT_EQ(::stat(drop_in().c_str(), &st), 0);
  // Resolved runs as a user of its own, so the file has to be readable by others.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(paths_.drop_in_dir.c_str(), &st), 0);
  // A strict umask may take bits away, so only extra ones are refused: 0750 would pass, 0775 would
  // not.
  EXPECT_EQ(st.st_mode & 07777 & ~mode_t(0755), 0u);
  EXPECT_EQ(calls(), "restart systemd-resolved\n");
}

TEST_F(ResolvedHost, TrailingDotGivesAnEmptySearchList) {
  // Nothing follows the dot, and the empty domain is accepted here although is_valid_dns_name
  // refuses an empty string.
  ASSERT_TRUE(apply_dns_search_suffix("node7.", paths_).has_value());
  EXPECT_NE(read_text(drop_in()).find("\nDomains=\n"), std::string::npos);
}

TEST_F(ResolvedHost, NameWithoutDotIsInvalid) {
  auto r = apply_dns_search_suffix("node7", paths_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Exception(ExceptionType::InvalidValue, "Invalid FQDN: node7"));
  EXPECT_FALSE(fs::exists(drop_in()));
  EXPECT_EQ(calls(), "");
}

TEST_F(ResolvedHost, DomainThatIsNotADnsNameIsNotWritten) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink);
  // The line break would add a DNS= setting to the file, and the blank would make two search
  // domains out of one.
  for (const char* fqdn : {"n.corp.mesh\nDNS=203.0.113.9", "n.corp mesh", "n.c\x01orp"}) {
    auto r = apply_dns_search_suffix(fqdn, paths_);
    ASSERT_FALSE(r.has_value()) << fqdn;
    EXPECT_EQ(r.error().exception_type, ExceptionType::InvalidValue);
  }
  EXPECT_FALSE(fs::exists(drop_in()));
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(sink->count("Not a valid DNS search domain"), 3u);
}

TEST_F(ResolvedHost, ExistingDropInIsLeftAloneWithoutRestart) {
  ASSERT_TRUE(apply_dns_search_suffix("a.first.mesh", paths_).has_value());
  // An existing drop-in counts as done even when its domain differs. A new suffix takes effect
  // only after the old file has been removed.
  ASSERT_TRUE(apply_dns_search_suffix("a.second.mesh", paths_).has_value());
  EXPECT_NE(read_text(drop_in()).find("Domains=first.mesh"), std::string::npos);
  EXPECT_EQ(calls(), "restart systemd-resolved\n");
}

TEST_F(ResolvedHost, HostWithoutResolvedGetsNothing) {
  // Without resolved.conf the call still succeeds, so callers need not know which resolver the
  // host uses.
  fs::remove(paths_.resolved_conf);
  ASSERT_TRUE(apply_dns_search_suffix("node7.corp.mesh", paths_).has_value());
  EXPECT_FALSE(fs::exists(paths_.drop_in_dir));
  EXPECT_EQ(calls(), "");
}

TEST_F(ResolvedHost, RemoveDeletesFileAndEmptyDirectoryThenRestarts) {
  EXPECT_TRUE(remove_dns_search_suffix(paths_).has_value());
  EXPECT_EQ(calls(), "");  // nothing to remove: no restart

  ASSERT_TRUE(apply_dns_search_suffix("node7.corp.mesh", paths_).has_value());
  // A file that apply did not write must survive, and it keeps the directory from being removed.
  write_text(paths_.drop_in_dir / "other.conf", "[Resolve]\n");
  ASSERT_TRUE(remove_dns_search_suffix(paths_).has_value());
  EXPECT_FALSE(fs::exists(drop_in()));
  EXPECT_TRUE(fs::exists(paths_.drop_in_dir / "other.conf"));
  // One restart comes from apply and one from remove.
  EXPECT_EQ(calls(), "restart systemd-resolved\nrestart systemd-resolved\n");

  // With the other file gone, the drop-in is the last entry, so this time the directory goes too.
  fs::remove(paths_.drop_in_dir / "other.conf");
  ASSERT_TRUE(apply_dns_search_suffix("node7.corp.mesh", paths_).has_value());
  ASSERT_TRUE(remove_dns_search_suffix(paths_).has_value());
  EXPECT_FALSE(fs::exists(paths_.drop_in_dir));
}

TEST_F(ResolvedHost, FailingRestartIsTheResult) {
  // Copied into a string because the next setenv may invalidate the pointer that getenv returned.
  // The fixture has set PATH, so it is not null.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  // No systemctl can be found on this PATH, so the restart fails before any program runs.
  auto r = apply_dns_search_suffix("node7.corp.mesh", paths_);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is restored before this check because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().exception_type, ExceptionType::SystemError);
  EXPECT_TRUE(fs::exists(drop_in()));  // a failed apply leaves the file in place
}

TEST(SetSignalsBlocked, ChangesTheCallingThreadOnlyAndKeepsFaultSignals) {
  // A thread of its own keeps the changed mask away from the thread that runs the other tests.
  std::thread([] {
    set_signals_blocked(true);
    sigset_t now;
    // With a null new set the call changes nothing and only reads the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGTERM), 1);
    EXPECT_EQ(sigismember(&now, SIGHUP), 1);
    // A fault signal raised while blocked would kill the process without running its handler.
    EXPECT_EQ(sigismember(&now, SIGSEGV), 0);

    // A thread started from here inherits the mask.
    std::thread([] {
      sigset_t inherited;
      pthread_sigmask(SIG_SETMASK, nullptr, &inherited);
      EXPECT_EQ(sigismember(&inherited, SIGINT), 1);
    }).join();

    set_signals_blocked(false);
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGTERM), 0);
  }).join();
  sigset_t main_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &main_mask);
  // The blocking was done in another thread and must not show in this one.
  EXPECT_EQ(sigismember(&main_mask, SIGTERM), 0);
}

}  // namespace
}  // namespace wendral::utils_unix
