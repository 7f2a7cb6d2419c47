/*
 * Exercises the deletion of key files from a key directory, including one level of subdirectories,
 * and the rules that decide which directories and names it may touch. Real files and links are
 * built in a temporary directory, and the host handed to the code has a fixed environment and user
 * lookup, so the outcome depends on neither the caller's HOME nor the user database. The name and
 * directory predicates are also tested on their own, since the deletion has no other visible
 * result than what is left on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/keys/key_reset.h"

namespace wendral::mainloop {
namespace {

namespace fs = std::filesystem;
using common::testing::read_text;
using common::testing::TempDir;
using common::testing::write_text;

// Directory iteration has no defined order, so the names are sorted to compare equal to a literal
// list. Links appear under their own name, whatever they point at.
std::vector<std::string> names_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The user lookup yields no entry, which leaves HOME as the only source of the home directory.
key::Host host_for(const fs::path& key_dir, const fs::path& home) {
  return key::Host{env::fixed({{"WENDRAL_KEY_DIR", key_dir.string()}, {"HOME", home.string()}}),
                   [] { return std::optional<key::UserEntry>(); }};
}

TEST(DeleteKeyFiles, RemovesKeyMaterialAndKeepsConfigAndLogs) {
  TempDir tmp;
  const fs::path dir = tmp / "keys";
  const fs::path outside = tmp / "outside";
  fs::create_directories(dir / "example.com");
  fs::create_directories(dir / "other.org");
  fs::create_directories(outside);
  // The names mix key material with near misses: "quillfern-wendral.lo" lacks one letter of the
  // log name, and still has to survive because it is no key file either.
  for (const char* name :
       {"config.json", "quillfern-wendral.log", "quillfern-wendral.log.2", "zoltnet_alice.hscert",
        "zoltnet_alice.hscert.pub", "zoltnet_alice.Dilithium5.cert",
        "zoltnet_alice_P2P_HANDSHAKE_METHOD.cfg", "zoltnet_alice.pqkey.tmp.Ab3dE9",
        "10.0.0.2.pqkey.pub", "10.0.0.2.lastkeyupdate", "notes.txt", "quillfern-wendral.lo"}) {
    write_text(dir / name, "x");
  }
  // This subdirectory holds nothing but key files and is absent from the listing below: once
  // emptied, it goes too. The other one stays because of "mine.txt".
  for (const char* name : {"10.0.0.3.hs_certkey.pub", "10.0.0.3.certkey.pub"}) {
    write_text(dir / "example.com" / name, "x");
  }
  write_text(dir / "other.org" / "10.0.0.4.pqkey.pub", "x");
  write_text(dir / "other.org" / "mine.txt", "x");
  // Links: removed as links when named like key files, never followed.
  write_text(outside / "victim", "keep");
  write_text(outside / "10.0.0.9.pqkey.pub", "keep");
  fs::create_symlink(outside / "victim", dir / "zoltnet_alice.pqkey");
  fs::create_directory_symlink(outside, dir / "linked.org");

  delete_key_files(host_for(dir, tmp / "home"));

  EXPECT_EQ(names_under(dir),
            (std::vector<std::string>{"config.json", "linked.org", "notes.txt", "other.org",
                                      "quillfern-wendral.lo", "quillfern-wendral.log",
                                      "quillfern-wendral.log.2"}));
  EXPECT_EQ(names_under(dir / "other.org"), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(read_text(outside / "victim"), "keep");
  EXPECT_EQ(read_text(outside / "10.0.0.9.pqkey.pub"), "keep");
}

TEST(DeleteKeyFiles, RefusesTheHomeDirectory) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  TempDir tmp;
  // This name would be deleted in an ordinary key directory, so its survival shows that the
  // refusal came first.
  write_text(tmp / "zoltnet_alice.hscert", "x");
  delete_key_files(host_for(tmp.path(), tmp.path()));
  EXPECT_TRUE(fs::exists(tmp / "zoltnet_alice.hscert"));
  EXPECT_TRUE(sink->contains("Refusing to delete key files in"));

  // The same directory reached through a link and a trailing "/.".
  fs::create_directory_symlink(tmp.path(), tmp / "via");
  // As text this path differs from HOME, so comparing the two strings would miss that they are one
  // directory.
  delete_key_files(host_for(tmp / "via/.", tmp.path()));
  EXPECT_TRUE(fs::exists(tmp / "zoltnet_alice.hscert"));
}

TEST(DeleteKeyFiles, ProtectedDirectories) {
  TempDir tmp;
  const key::Host host = host_for(tmp / "keys", tmp / "home");
  fs::create_directories(tmp / "home");
  EXPECT_TRUE(is_protected_dir("/", host));
  EXPECT_TRUE(is_protected_dir("//", host));
  EXPECT_TRUE(is_protected_dir("/tmp/..", host));
  EXPECT_TRUE(is_protected_dir((tmp / "home/").string(), host));
  // The parent of the home directory is not protected in itself. The last check shows the same
  // path becoming protected once the user entry, with no HOME set, names it as home.
  EXPECT_FALSE(is_protected_dir(tmp.path().string(), host));
  const key::Host db_home{env::fixed({}), [&] {
                            return std::optional<key::UserEntry>(
                                key::UserEntry{"alice", tmp.path().string()});
                          }};
  EXPECT_TRUE(is_protected_dir(tmp.path().string(), db_home));
}

TEST(DeleteKeyFiles, KeyMaterialNames) {
  // The last name is a key file name with a temporary ending, so files left by an interrupted
  // write count as key material too.
  for (const char* name : {"zoltnet_bob.hscert", "zoltnet_bob.Falcon-512.cert.pub",
                           "zoltnet_bob_JSON_C2S_MESSAGE_SIGNING.cfg", "10.1.2.3.pqkey.pub",
                           "10.1.2.3.hs_certkey.pub", "10.1.2.3.certkey.pub",
                           "10.1.2.3.lastkeyupdate", "10.1.2.3.pqkey.pub.tmp.a1B2c3"}) {
    EXPECT_TRUE(is_key_material_name(name)) << name;
  }
  // The prefix counts only at the start, a suffix needs something before it, and a temporary
  // ending does not help when the rest, here "x", is no key file name.
  for (const char* name : {"config.json", "quillfern-wendral.log", "quillfern-wendral.log.1",
                           "quillfern-wendral.log.zoltnet_x", "notes.txt", ".pqkey.pub",
                           "zoltnet", "x.tmp.abcdef"}) {
    EXPECT_FALSE(is_key_material_name(name)) << name;
  }
}

}  // namespace
}  // namespace wendral::mainloop
