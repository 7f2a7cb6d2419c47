// Needs root: the front end runs in a child that changes its user and groups.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "wendral_ipc/src/ipc.h"

namespace wendral::ipc {
namespace {

using M = Message;
using namespace std::chrono_literals;

constexpr uid_t kOutsider = 65534;
constexpr gid_t kOutsiderGroup = 65534;

// Some group other than root's and the outsider's, to serve as the front-end group.
std::optional<std::pair<gid_t, std::string>> some_group() {
  for (gid_t gid = 1; gid < 1000; ++gid) {
    if (const group* g = ::getgrgid(gid)) return std::make_pair(gid, std::string(g->gr_name));
  }
  return std::nullopt;
}

// Child: takes the given identity, asks for the state and reports through its
// exit status: 0 when served, 1 when disconnected without a reply. The reply
// is awaited for up to a minute: the daemon's side may be slow to be
// scheduled, and a refusal ends the wait at once.
int front_end_as(const std::string& path, gid_t primary, const std::vector<gid_t>& groups) {
  if (::setgroups(groups.size(), groups.data()) != 0) return 20;
  if (::setgid(primary) != 0) return 21;
  if (::setuid(kOutsider) != 0) return 22;
  UnixSocketSettings s;
  s.path = path;
  auto ui = IpcChannel::open(IpcSide::UI, s);
  if (!ui) return 23;
  auto sent = (*ui)->send(M::GetState{});
  if (!sent) return sent.error() == IpcErrorCode::NotConnected ? 1 : 24;
  auto reply = (*ui)->receive(60'000ms);
  if (!reply) return reply.error() == IpcErrorCode::NotConnected ? 1 : 25;
  if (!*reply) return 26;
  return (**reply).message == Message(M::State{VpnState::VPNIdle, ResponseCode::Ok}) ? 0 : 27;
}

TEST(SocketAccess, OnlyRootTheDaemonUserAndTheFrontEndGroupAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const auto front_end_group = some_group();
  if (!front_end_group) GTEST_SKIP() << "no group to use as the front-end group";
  const gid_t gid = front_end_group->first;

  struct Case {
    const char* who;
    gid_t primary;
    std::vector<gid_t> groups;
    int expected_status;
  };
  const Case cases[] = {
      {"outsider", kOutsiderGroup, {}, 1},
      {"member by supplementary group", kOutsiderGroup, {gid}, 0},
      {"member by primary group", gid, {}, 0},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(log, common::log::Level::Debug);
    common::testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string path = (dir / "wendral-ipc").string();
    UnixSocketSettings s;
    s.path = path;
    s.frontend_group = front_end_group->second;
    auto daemon = IpcChannel::open(IpcSide::Wendral, s);
    ASSERT_TRUE(daemon);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);
    // Widen the file mode so the kernel lets anyone connect: the daemon's own
    // check of the peer's credentials is what must keep the outsider out.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(front_end_as(path, c.primary, c.groups));

    // Serves until the child has ended (at most two minutes).
    int status = 0;
    pid_t done = 0;
    const auto until = std::chrono::steady_clock::now() + 2min;
    while (done == 0 && std::chrono::steady_clock::now() < until) {
      auto r = (*daemon)->receive(50ms);
      if (r && *r) {
        const ReceivedMessage& got = **r;
        EXPECT_EQ(got.sender->uid, kOutsider) << c.who;
        EXPECT_EQ(got.sender->pid, child) << c.who;
        EXPECT_TRUE((*daemon)->send(M::State{VpnState::VPNIdle, ResponseCode::Ok}));
      }
      done = ::waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      done = ::waitpid(child, &status, 0);
    }
    ASSERT_EQ(done, child) << c.who;
    ASSERT_TRUE(WIFEXITED(status)) << c.who;
    EXPECT_EQ(WEXITSTATUS(status), c.expected_status) << c.who;
    EXPECT_EQ(log->contains("Wendral: Refused connection from uid 65534"), c.expected_status == 1)
        << c.who;
  }
}

}  // namespace
}  // namespace wendral::ipc
