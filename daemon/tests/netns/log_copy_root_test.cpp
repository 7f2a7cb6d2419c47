// The log copy made for a front end while the daemon runs as root: it must be
// written with the requesting user's rights, never root's.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/testing/testing.h"
#include "daemon/src/log/log_copy.h"

namespace wendral::logger {
namespace {
namespace fs = std::filesystem;
using common::testing::read_text;
using common::testing::TempDir;
using common::testing::write_text;

class LogCopyAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user 'nobody'";
    other_uid_ = pw->pw_uid;
    other_gid_ = pw->pw_gid;
    // TempDir is 0700 root: let the other user reach the folders it owns inside.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    log_ = dir_ / "quillfern-wendral.log";
    write_text(log_, "secret daemon log\n");
    ASSERT_EQ(::chmod(log_.c_str(), 0640), 0);
  }
  fs::path user_dir() {
    const fs::path d = dir_ / "home";
    fs::create_directory(d);
    EXPECT_EQ(::chown(d.c_str(), other_uid_, other_gid_), 0);
    return d;
  }

  TempDir dir_;
  fs::path log_;
  uid_t other_uid_ = 0;
  gid_t other_gid_ = 0;
};

TEST_F(LogCopyAsRoot, CopyIntoTheUsersOwnFolderIsOwnedByTheUser) {
  const fs::path dest = user_dir() / "saved.log";
  ASSERT_TRUE(copy_file_as_user(log_, dest.string(), other_uid_).has_value());
  EXPECT_EQ(read_text(dest), "secret daemon log\n");
  struct stat st;
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other_uid_);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogCopyAsRoot, PathTheUserCannotWriteIsRefused) {
  const fs::path dest = dir_ / "root-only" / "saved.log";
  fs::create_directory(dir_ / "root-only");
  ::chmod((dir_ / "root-only").c_str(), 0755);
  auto r = copy_file_as_user(log_, dest.string(), other_uid_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().exception_type, ExceptionType::LogFileError);
  EXPECT_NE(r.error().message.find("Permission denied"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(LogCopyAsRoot, AnotherUsersFileIsNeitherDeletedNorOverwritten) {
  // A root-owned file in a root-owned folder: the requester may not remove it.
  const fs::path victim = dir_ / "etc-passwd-stand-in";
  write_text(victim, "precious");
  auto r = copy_file_as_user(log_, victim.string(), other_uid_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_text(victim), "precious");

  // A link the user planted in its own folder, pointing at root's file.
  const fs::path link = user_dir() / "saved.log";
  fs::create_symlink(victim, link);
  ASSERT_EQ(::lchown(link.c_str(), other_uid_, other_gid_), 0);
  ASSERT_TRUE(copy_file_as_user(log_, link.string(), other_uid_).has_value());
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(link));
}

TEST_F(LogCopyAsRoot, UnknownUserIsRefused) {
  auto r = copy_file_as_user(log_, (user_dir() / "x.log").string(), 4'000'000'000u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid user credentials: '4000000000'");
}

}  // namespace
}  // namespace wendral::logger
