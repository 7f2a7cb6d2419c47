/*
 * Checks path joining, parent lookup, directory creation and name checks on tables of cases, then
 * the choice and preparation of the key directory, and last the UTF-8 check. The file system cases
 * work in temporary directories and read modes and log lines back. The key directory's environment
 * is passed in as a list, so the results do not hang on the variables of the process running the
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/log.h"
#include "common/testing/testing.h"
#include "common/unicode.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/host/env.h"
#include "daemon/src/keys/key_dir.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;

mode_t mode_of(const std::string& path) {
  // lstat does not follow a symbolic link, so a link put in place of the directory would show its
  // own mode.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type but keeps the sticky, setuid and setgid bits, so a leftover 01000
  // would be noticed.
  return st.st_mode & 07777;
}

TEST(DirpathJoin, PutsExactlyOneSlashUnlessTheNameIsAbsolute) {
  struct Case {
    const char* base;
    const char* name;
    const char* expect;
  };
  // An absolute name replaces the base, and an empty base adds no slash. An empty name still gets
  // the slash: "/a" and "" give "/a/".
  const Case cases[] = {
      {"/a", "/b", "/b"}, {"", "b", "b"},     {"/a/", "b", "/a/b"},
      {"/a", "", "/a/"},  {"/a", "b", "/a/b"}, {"a", "b/c", "a/b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirpath::join(c.base, c.name), c.expect) << c.base << " + " << c.name;
  }
}

TEST(DirpathParent, DropsTheLastComponent) {
  struct Case {
    const char* path;
    const char* expect;
  };
  // Repeated slashes, trailing slashes and inner "." parts do not count as components, so "/a/./b"
  // and "/a/b//" both give "/a". A leading "." does count, and ".." is not resolved: "a/.." gives
  // "a". A bare name has the parent "", while the empty path gives "/".
  const Case cases[] = {
      {"/a/b", "/a"}, {"a", ""},   {"/a", "/"},      {"/", "/"},      {"", "/"},
      {"/a/b/", "/a"}, {"a//b", "a"}, {"/a/./b", "/a"}, {"./a", "."},   {"a/.", ""},
      {"//a", "/"},   {"a/..", "a"}, {"/a/b//", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(dirpath::parent(c.path), c.expect) << c.path;
}

TEST(DirpathEnsureDir, CreatesMissingParentsAndReportsFailure) {
  TempDir tmp;
  const std::string deep = (tmp / "a/b/c").string();
  ASSERT_TRUE(dirpath::ensure_dir(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(dirpath::ensure_dir(deep).has_value());  // existing is fine
  // The parent of a bare name such as "a" is "", so an empty path has to count as nothing to
  // create.
  EXPECT_TRUE(dirpath::ensure_dir("").has_value());

  ASSERT_TRUE(dirpath::ensure_dir((tmp / "private").string(), 0700).has_value());
  EXPECT_EQ(mode_of((tmp / "private").string()), 0700u);

  common::testing::write_text(tmp / "file", "x");
  // A regular file in the middle of the path makes creation fail even for root, which a directory
  // without write permission would not.
  const std::string blocked = (tmp / "file/sub").string();
  auto made = dirpath::ensure_dir(blocked);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().exception_type, ExceptionType::SystemError);
  EXPECT_EQ(made.error().message,
            "Failed to create create directory " + blocked + ": Not a directory (os error 20)");
}

TEST(DirpathIsPlainName, RefusesWhatCouldLeaveTheDirectory) {
  EXPECT_TRUE(dirpath::is_plain_name("operator"));
  EXPECT_TRUE(dirpath::is_plain_name("example.com"));
  // The rule is about staying in the directory, not about being a usable file name, so the empty
  // string and "..." pass.
  EXPECT_TRUE(dirpath::is_plain_name(""));
  EXPECT_TRUE(dirpath::is_plain_name("..."));
  EXPECT_FALSE(dirpath::is_plain_name("."));
  EXPECT_FALSE(dirpath::is_plain_name(".."));
  EXPECT_FALSE(dirpath::is_plain_name("../etc"));
  EXPECT_FALSE(dirpath::is_plain_name("a/b"));
  // The length 3 keeps the bytes after the NUL. Without it the string would end at "a", which is a
  // plain name.
  EXPECT_FALSE(dirpath::is_plain_name(std::string("a\0b", 3)));
}

TEST(KeyDir, ComesFromTheEnvironmentAndIsCreatedPrivate) {
  TempDir tmp;
  // Neither "home" nor "u" exists yet, so key_dir has to create the parents too.
  const std::string home = (tmp / "home/u").string();
  const std::string expect = home + "/.config/quillfern-wendral";

  auto dir = utils_unix::key_dir(env::fixed({{"HOME", home}}));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, expect);
  EXPECT_TRUE(fs::is_directory(expect));
  EXPECT_EQ(mode_of(expect), 0700u);

  // A trailing slash in HOME must not lead to a doubled slash in the result.
  dir = utils_unix::key_dir(env::fixed({{"HOME", home + "/"}}));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, expect);

  const std::string chosen = (tmp / "var/lib/keys").string();
  // WENDRAL_KEY_DIR wins over HOME and is taken as it stands, with no ".config" part added.
  dir = utils_unix::key_dir(env::fixed({{"HOME", home}, {"WENDRAL_KEY_DIR", chosen}}));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, chosen);
  EXPECT_TRUE(fs::is_directory(chosen));
}

TEST(KeyDir, FailsWithTheFixedTexts) {
  auto none = utils_unix::key_dir(env::fixed({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "Cannot determine key directory; set $WENDRAL_KEY_DIR or $HOME environment variables");

  // A value that is not UTF-8 counts as unset.
  none = utils_unix::key_dir(env::fixed({{"WENDRAL_KEY_DIR", "/tmp/\xff"}}));
  // There is no HOME in the list to fall back on, so dropping the malformed value leaves nothing
  // to choose from.
  ASSERT_FALSE(none.has_value());

  TempDir tmp;
  common::testing::write_text(tmp / "file", "x");
  const std::string blocked = (tmp / "file/keys").string();
  auto failed = utils_unix::key_dir(env::fixed({{"WENDRAL_KEY_DIR", blocked}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "Failed to create key directory " + blocked + ": Not a directory (os error 20)");
}

// An existing key directory that another user owns is not used: a key file
// planted there would be adopted as the daemon's own. One of the daemon's
// user that others may write to (as an earlier version made it, 0777 under a
// umask of 0) is narrowed to 0700 with one warning, and its keys stay usable.
TEST(KeyDir, NarrowsItsOwnOpenDirectoryAndRefusesAnotherUsers) {
  // `after` is the mode expected once key_dir has returned. It also holds for refused directories,
  // whose mode must stay untouched.
  struct Case {
    mode_t mode;
    bool other_owner;  // root only
    mode_t after;
    std::string reason;  // empty: accepted
  };
  // What counts is write access for group or others: 0755 stays although others can read it, while
  // 0702 is narrowed for a single write bit. The sticky bit makes no exception, and narrowing
  // clears it as well.
  std::vector<Case> cases = {
      {0700, false, 0700, ""},
      {0755, false, 0755, ""},
      {0777, false, 0700, ""},
      {0770, false, 0700, ""},
      {0702, false, 0700, ""},
      {01777, false, 0700, ""},
  };
  // Giving a directory to another user takes root, and the expected text names the daemon's user
  // as 0.
  if (::geteuid() == 0) {
    cases.push_back({0700, true, 0700, "owned by user 65534, not by the daemon's user 0"});
    cases.push_back({0777, true, 0777, "owned by user 65534, not by the daemon's user 0"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir tmp;
    const std::string dir = (tmp / "keys").string();
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask, chmod's is not. Under a umask of 022, mkdir with 0777
    // would make 0755 and the narrowing would go untested.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    auto got = utils_unix::key_dir(env::fixed({{"WENDRAL_KEY_DIR", dir}}));
    if (c.reason.empty()) {
      // The fallback text turns a refusal into a readable mismatch instead of an access to a
      // missing value.
      EXPECT_EQ(got.value_or("refused"), dir);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Exception(ExceptionType::SystemError,
                                       "Failed to create key directory " + dir + ": " + c.reason));
    }
    EXPECT_EQ(mode_of(dir), c.after);
    // A warning goes with a change of mode: 0777 narrowed to 0700 logs one line, while a refused
    // 0777 logs none.
    EXPECT_EQ(sink->count("narrowed to 0700"), c.mode != c.after ? 1u : 0u);
    if (c.reason.empty()) {  // once narrowed, nothing more to say
      (void)utils_unix::key_dir(env::fixed({{"WENDRAL_KEY_DIR", dir}}));
      // The sink still holds the first call's line, so the limit is one in total, not zero.
      EXPECT_LE(sink->count("narrowed to 0700"), 1u);
    }
  }
}

TEST(EnvUtf8, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(common::is_valid_utf8("plain"));
  // These are U+00A0, U+20AC and U+1F511, one sequence each of two, three and four bytes.
  EXPECT_TRUE(common::is_valid_utf8("\xc2\xa0\xe2\x82\xac\xf0\x9f\x94\x91"));
  EXPECT_FALSE(common::is_valid_utf8("\xff"));
  EXPECT_FALSE(common::is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(common::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(common::is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(common::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace wendral
