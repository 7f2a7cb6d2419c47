// The device's API socket in a temporary directory.

#include "pq_glenwick/src/device_unix/api_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/testing/testing.h"

namespace glenwick::device_unix {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link is reported as itself and not as its target. The result keeps the file
// type bits; callers mask with 07777 to compare permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// Returns 0 when the open succeeded or its error carries no errno, so comparing with a real code
// fails in both cases.
int error_of(const common::Result<ApiSocket, device::DeviceError>& r) {
  EXPECT_FALSE(r);
  if (r || r.error().io_error() == nullptr) return 0;
  return r.error().io_error()->code;
}

TEST(ApiSocket, MakesAPrivateDirectoryAndSocketAndReplacesOnlyAStaleSocket) {
  common::testing::TempDir tmp;
  const fs::path dir = tmp / "wireguard";
  auto first = ApiSocket::open(dir.string(), "wg0");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->path(), (dir / "wg0.sock").string());
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(dir / "wg0.sock")));
  EXPECT_EQ(mode_of(dir / "wg0.sock") & 07777, 0600u);

  // A socket someone listens on stays.
  EXPECT_EQ(error_of(ApiSocket::open(dir.string(), "wg0")), EADDRINUSE);
  // Once nobody listens it is stale and replaced.
  { ApiSocket gone = std::move(*first); }
  // The socket file outlives the object that made it, so the next open really meets a leftover
  // file.
  EXPECT_TRUE(fs::exists(dir / "wg0.sock"));
  EXPECT_TRUE(ApiSocket::open(dir.string(), "wg0"));

  // Anything else at the path is left alone.
  common::testing::write_text(dir / "wg1.sock", "keep me");
  EXPECT_EQ(error_of(ApiSocket::open(dir.string(), "wg1")), EADDRINUSE);
  EXPECT_EQ(common::testing::read_text(dir / "wg1.sock"), "keep me");
}

TEST(ApiSocket, RefusesADirectoryOthersCanChange) {
  common::testing::TempDir tmp;
  const fs::path shared = tmp / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is narrowed by the umask, so the group's write bit is set with chmod.
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  EXPECT_EQ(error_of(ApiSocket::open(shared.string(), "wg0")), EPERM);
  // Now the group has no access but others may write; that bit alone must be enough for a refusal.
  ASSERT_EQ(::chmod(shared.c_str(), 0702), 0);
  EXPECT_EQ(error_of(ApiSocket::open(shared.string(), "wg0")), EPERM);
  EXPECT_FALSE(fs::exists(shared / "wg0.sock"));

  // A link to a good directory is not taken either.
  const fs::path good = tmp / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  fs::create_directory_symlink(good, tmp / "link");
  // Any error code will do here; the test fixes just that the link is refused.
  EXPECT_NE(error_of(ApiSocket::open((tmp / "link").string(), "wg0")), 0);

  // Giving a directory to another user takes root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    const fs::path foreign = tmp / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of(ApiSocket::open(foreign.string(), "wg0")), EPERM);
  }
}

TEST(ApiSocket, RefusesAPathTooLongForASocketAddress) {
  common::testing::TempDir tmp;
  // A name of 120 characters alone exceeds the 108 bytes Linux has for a socket path.
  const std::string dir = (tmp / std::string(120, 'd')).string();
  EXPECT_EQ(error_of(ApiSocket::open(dir, "wg0")), ENAMETOOLONG);
  // The length must be checked before the directory is made, or a refused open would leave it
  // behind.
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace glenwick::device_unix
