/*
 * Runs the key store against real files in a temporary home: finding the user and the key
 * directory, creating and reloading signing, handshake and post-quantum pairs, and keeping
 * algorithm settings and peer directories. The usual pattern is to call a load-or-create function
 * twice; equal keys show that the second call read the files, and different keys show that
 * unusable files were replaced. File modes, links and log output are checked along the way. The
 * key directory does not exist at the start of a test, so a test that plants files there has to
 * create it first.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/keys/key.h"
#include "oqs/oqs.h"
#include "oqs/tests/test_keys.h"

namespace wendral::key {
namespace {

namespace fs = std::filesystem;
using common::testing::read_text;
using common::testing::TempDir;
using common::testing::write_text;

// lstat reports on the entry itself, so a link left in place of a key file would show its own mode
// and not that of its target. The mask keeps the setuid, setgid and sticky bits, so a stray one
// fails the comparison as well.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The lambda keeps its own copies of both strings and can outlive the call. The home given here
// matters only when the environment has no HOME, which takes precedence.
UserLookup user(std::string name, std::string home = "/nonexistent-home") {
  return [name, home] { return std::optional<UserEntry>(UserEntry{name, home}); };
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A key directory inside a temporary HOME, for the user "alice".
class KeyStore : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of the directory and the host below read it, and
  // members are initialised in order of declaration.
  TempDir tmp;
  std::string dir = (tmp / "keys").string();
  Host host{env::fixed({{"HOME", tmp.path().string()}}), user("alice")};

  std::string file(const std::string& name) const { return dir + "/" + name; }
};

TEST(CurrentUserName, TakesSudoUserOnlyForRootAndOnlyWhenSafe) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  struct Case {
    std::optional<std::string> db_name;  // nullopt: no entry
    std::optional<std::string> sudo_user;
    const char* expect;
  };
  // SUDO_USER counts only when the database says "root"; with "alice" or no entry it is ignored.
  // An empty value is taken as it is and gives an empty name. A missing, empty or non-UTF-8
  // database name ("\xff" is not valid UTF-8) becomes "unknown". Values that would act as a path
  // fall back to "root".
  const Case cases[] = {
      {"root", "operator", "operator"},
      {"root", std::nullopt, "root"},
      {"root", "", ""},
      {"alice", "operator", "alice"},
      {std::nullopt, "operator", "unknown"},
      {"", std::nullopt, "unknown"},
      {std::string("\xff"), std::nullopt, "unknown"},
      {"root", "../../etc/x", "root"},
      {"root", "a/b", "root"},
      {"root", "..", "root"},
      {"root", ".", "root"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    // The variable is left out when there is no value, which keeps "unset" and "set but empty"
    // apart: the first gives "root", the second "".
    if (c.sudo_user) vars["SUDO_USER"] = *c.sudo_user;
    Host host{env::fixed(vars), [&] {
                return c.db_name ? std::optional<UserEntry>(UserEntry{*c.db_name, "/"})
                                 : std::nullopt;
              }};
    EXPECT_EQ(current_user_name(host), c.expect) << c.sudo_user.value_or("(unset)");
  }
  // One message for each of the last four rows. The empty SUDO_USER in the third row is accepted
  // without one.
  EXPECT_EQ(sink->count("it cannot be part of a file name"), 4u);
}

// Adding the suffix twice changes nothing, so callers may pass either the private or the public
// path. Stripping needs the dot: "pub" stays whole, while ".pub" leaves an empty string.
TEST(KeyPaths, PubSuffixRules) {
  EXPECT_EQ(public_key_path("x.pqkey.pub"), "x.pqkey.pub");
  EXPECT_EQ(public_key_path("x.pqkey"), "x.pqkey.pub");
  EXPECT_EQ(strip_pub_suffix("x.pub"), "x");
  EXPECT_EQ(strip_pub_suffix("pub"), "pub");
  EXPECT_EQ(strip_pub_suffix(".pub"), "");
  EXPECT_EQ(strip_pub_suffix("x.pqkey"), "x.pqkey");
}

// Only a leading "~" that stands alone or before a slash is replaced; "~x" would mean another
// user's home and is left as it is. HOME wins over the user entry, and with neither of them the
// text comes back unchanged.
TEST(KeyPaths, ExpandHomeOnlyForTheCallersHome) {
  Host with_env{env::fixed({{"HOME", "/home/a"}}), user("a", "/home/db")};
  Host db_only{env::fixed({}), user("a", "/home/db")};
  Host none{env::fixed({}), [] { return std::optional<UserEntry>(); }};
  EXPECT_EQ(expand_home("~/keys", with_env), "/home/a/keys");
  EXPECT_EQ(expand_home("~", with_env), "/home/a");
  EXPECT_EQ(expand_home("~x/keys", with_env), "~x/keys");
  EXPECT_EQ(expand_home("/k/~/x", with_env), "/k/~/x");
  EXPECT_EQ(expand_home("~/keys", db_only), "/home/db/keys");
  EXPECT_EQ(expand_home("~/keys", none), "~/keys");
}

TEST_F(KeyStore, EnsureKeyDirExpandsAndCreatesPrivately) {
  auto made = ensure_key_dir("~/keys", host);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, dir);
  EXPECT_EQ(mode_of(dir), 0700u);

  // A regular file in the place of the parent makes creation fail for root too, which a directory
  // without write permission would not.
  write_text(tmp / "file", "x");
  auto failed = ensure_key_dir((tmp / "file/keys").string(), host);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Exception(ExceptionType::CertificateError,
                                      "Failed creating dir " + (tmp / "file/keys").string()));

  // An existing directory of ours that others may write to is narrowed, not
  // refused: the keys an earlier version left there stay usable.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  made = ensure_key_dir("~/keys", host);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
}

// Joins the key store fixture to a string parameter, so the test below runs once for each
// algorithm with a fresh temporary directory.
class SigningCertRoundTrip : public KeyStore, public ::testing::WithParamInterface<const char*> {};

TEST_P(SigningCertRoundTrip, CreatesPrivateFilesThenReloadsTheSameKeys) {
  const std::string algorithm = GetParam();
  auto made = load_or_create_signing_cert(algorithm, dir, host);
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  EXPECT_EQ(made->algorithm, algorithm);

  const std::string secret_file = file("zoltnet_alice." + algorithm + ".cert");
  EXPECT_EQ(mode_of(secret_file), 0600u);
  EXPECT_EQ(mode_of(secret_file + ".pub"), 0644u);
  // The file holds the bare base64 text with no final line break, and that matters: an added line
  // break makes the content invalid on the next load.
  EXPECT_EQ(read_text(secret_file), common::base64_encode(made->private_key.span()));
  EXPECT_EQ(read_text(secret_file + ".pub"), common::base64_encode(made->public_key));

  // Key generation is random, so equal keys can only mean that this call read the two files back.
  auto again = load_or_create_signing_cert(algorithm, dir, host);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->private_key == made->private_key);
  EXPECT_EQ(again->public_key, made->public_key);

  const std::vector<uint8_t> msg = {'h', 'o', 's', 't'};
  // Signing with the reloaded pair shows that the halves still belong together, since oqs_sign
  // refuses a mismatched pair. No notice callback is given here.
  EXPECT_TRUE(oqs_sign(algorithm, *again, msg, nullptr).has_value());
}

INSTANTIATE_TEST_SUITE_P(AllNames, SigningCertRoundTrip,
                         ::testing::Values("Dilithium2", "Dilithium3", "Dilithium5", "Falcon-512",
                                           "Falcon-1024"),
                         [](const auto& info) {
                           // GoogleTest does not accept a hyphen in a parameter name, so
                           // "Falcon-512" is listed as "Falcon_512".
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST_F(KeyStore, UnknownOrHostileAlgorithmIsRefusedBeforeAnyFileIsTouched) {
  // The algorithm name becomes part of the file name, so these path-like texts would lead out of
  // the key directory if they were used before the check.
  for (const char* name : {"dilithium5", "Dilithium5/../../x", "../../../etc/passwd", "",
                           "ML-DSA-87", "Falcon-512 "}) {
    auto made = load_or_create_signing_cert(name, dir, host);
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_EQ(made.error(), Exception(ExceptionType::CertificateError,
                                      std::string("Unknown signature algorithm: ") + name));
  }
  // Not even the key directory was made, so the name is checked before anything on disk changes.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(KeyStore, IncompleteOrUndecodableCertificateIsMadeAnew) {
  auto first = load_or_create_signing_cert("Dilithium2", dir, host);
  ASSERT_TRUE(first.has_value());
  const std::string secret_file = file("zoltnet_alice.Dilithium2.cert");

  // No public file: both files are written again with a new pair.
  fs::remove(secret_file + ".pub");
  auto second = load_or_create_signing_cert("Dilithium2", dir, host);
  ASSERT_TRUE(second.has_value());
  // A different public key shows that a lone private file is not completed from its own content;
  // the pair is replaced as a whole.
  EXPECT_NE(second->public_key, first->public_key);
  EXPECT_EQ(read_text(secret_file + ".pub"), common::base64_encode(second->public_key));

  // A final line break makes the content invalid.
  write_text(secret_file, read_text(secret_file) + "\n");
  auto third = load_or_create_signing_cert("Dilithium2", dir, host);
  ASSERT_TRUE(third.has_value());
  // The text is decoded strictly, so one extra byte costs the stored pair. Trimming it before
  // decoding would return the second key here.
  EXPECT_NE(third->public_key, second->public_key);
  EXPECT_EQ(read_text(secret_file), common::base64_encode(third->private_key.span()));
}

TEST_F(KeyStore, CertificateOfAnotherFormatIsMadeAnewWithOneWarning) {
  // Pairs of the right algorithm name but the wrong lengths, as an earlier
  // build that served these names with ML-DSA stored them.
  struct Case {
    const char* algorithm;
    size_t secret_len, public_len;
  };
  // The public length in the first row, 2592, is also right for Dilithium5, so only the secret
  // length gives the format away. The last row is the reverse: 4864 fits and 2591 does not. Both
  // lengths therefore have to be checked.
  const Case cases[] = {
      {"Dilithium5", 4896, 2592},  // ML-DSA-87
      {"Dilithium3", 4032, 1952},  // ML-DSA-65
      {"Dilithium2", 2560, 1312},  // ML-DSA-44
      {"Dilithium5", 4864, 2591},  // a public key one byte short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.secret_len));
    // A new sink for each row keeps the warning count per row, although all rows share one key
    // directory.
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    ASSERT_TRUE(ensure_key_dir(dir, host).has_value());
    const std::string secret_file =
        file(std::string("zoltnet_alice.") + c.algorithm + ".cert");
    // The filler bytes encode to valid base64, so decoding succeeds and the length is the only
    // thing wrong with the content.
    write_text(secret_file, common::base64_encode(std::vector<uint8_t>(c.secret_len, 1)));
    write_text(secret_file + ".pub", common::base64_encode(std::vector<uint8_t>(c.public_len, 2)));

    auto made = load_or_create_signing_cert(c.algorithm, dir, host);
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    std::unique_ptr<OQS_SIG, decltype(&OQS_SIG_free)> sig(OQS_SIG_new(c.algorithm),
                                                           &OQS_SIG_free);
    EXPECT_EQ(made->private_key.size(), sig->length_secret_key);
    EXPECT_EQ(made->public_key.size(), sig->length_public_key);
    EXPECT_EQ(read_text(secret_file), common::base64_encode(made->private_key.span()));
    EXPECT_EQ(read_text(secret_file + ".pub"), common::base64_encode(made->public_key));
    const std::vector<uint8_t> msg = {'h', 'o', 's', 't'};
    EXPECT_TRUE(oqs_sign(c.algorithm, *made, msg, nullptr).has_value());

    // The new pair is kept from then on.
    auto again = load_or_create_signing_cert(c.algorithm, dir, host);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->public_key, made->public_key);
    size_t warnings = 0;
    for (const auto& line : sink->lines()) {
      if (line.level == common::log::Level::Warn) {
        ++warnings;
        EXPECT_TRUE(line.message.starts_with(secret_file + " holds a ")) << line.message;
      }
    }
    // Two loads have run by now. The first replaces the pair and warns; the second finds matching
    // lengths and stays quiet.
    EXPECT_EQ(warnings, 1u);
  }
}

TEST_F(KeyStore, ExistingPrivateFileIsTightenedWhenRead) {
  auto made = load_or_create_signing_cert("Falcon-512", dir, host);
  ASSERT_TRUE(made.has_value());
  const std::string secret_file = file("zoltnet_alice.Falcon-512.cert");
  // Opens the private file to other readers. The next load has to narrow it to 0600 again and keep
  // the key, not make a new pair.
  ASSERT_EQ(::chmod(secret_file.c_str(), 0644), 0);
  auto again = load_or_create_signing_cert("Falcon-512", dir, host);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->private_key == made->private_key);
  EXPECT_EQ(mode_of(secret_file), 0600u);
}

TEST_F(KeyStore, LinksAtKeyPathsAreNeitherFollowedNorWrittenThrough) {
  ASSERT_TRUE(ensure_key_dir(dir, host).has_value());
  // A link planted where the private key goes, pointing at someone else's file.
  const std::string victim = (tmp / "victim").string();
  write_text(victim, "do not touch");
  const std::string secret_file = file("zoltnet_alice.hscert");
  fs::create_symlink(victim, secret_file);
  // With a public file present, the missing-file rule cannot explain the new pair; the link at the
  // private path is what the load has to deal with.
  write_text(secret_file + ".pub", "AAAA");

  auto cert = load_or_create_handshake_cert(dir, host);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(read_text(victim), "do not touch");
  // The mode is checked as well as the text, because tightening permissions through the link would
  // have turned the target's 0644 into 0600.
  EXPECT_EQ(mode_of(victim), 0644u);
  // The link itself was replaced by a regular file, which then holds the new private key.
  EXPECT_FALSE(fs::is_symlink(secret_file));
  EXPECT_EQ(mode_of(secret_file), 0600u);
  EXPECT_EQ(read_text(secret_file), common::base64_encode(cert->private_key.span()));
}

TEST_F(KeyStore, HandshakeCertIsAnEd25519SeedAndItsPublicKey) {
  auto made = load_or_create_handshake_cert(dir, host);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->algorithm, "ed25519");
  ASSERT_EQ(made->private_key.size(), 32u);
  ASSERT_EQ(made->public_key.size(), 32u);
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // The stored private key is the 32-byte seed and not libsodium's 64-byte secret key. Expanding
  // the seed has to give the stored public key again.
  crypto_sign_seed_keypair(pk, sk, made->private_key.data());
  EXPECT_EQ(std::vector<uint8_t>(pk, pk + 32), made->public_key);

  const std::string secret_file = file("zoltnet_alice.hscert");
  // 32 bytes make 44 base64 characters, so neither file has room for a line break.
  EXPECT_EQ(read_text(secret_file).size(), 44u);
  EXPECT_EQ(read_text(secret_file + ".pub").size(), 44u);
  EXPECT_EQ(mode_of(secret_file), 0600u);

  auto again = load_or_create_handshake_cert(dir, host);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->private_key == made->private_key);
  EXPECT_EQ(again->public_key, made->public_key);
}

// Hands out a cached McEliece test pair instead of making one (slow).
PqKeyGenerator cached_pair(int index, int* calls) {
  return [index, calls]() -> ExResult<oqs::KemKeyPair> {
    ++*calls;
    const auto& k = oqs::testing::mceliece_test_keys(index);
    return oqs::KemKeyPair{k.public_key, common::SecretBytes{std::span<const uint8_t>(k.secret_key)}};
  };
}

TEST_F(KeyStore, PqKeyPairIsReadBackOrMadeAnewWhenUnusable) {
  const auto& keys0 = oqs::testing::mceliece_test_keys(0);
  const auto& keys1 = oqs::testing::mceliece_test_keys(1);
  const std::string secret_file = file("zoltnet_alice.pqkey");
  int calls = 0;

  // Missing: made and written.
  auto made = load_or_create_pq_keypair(dir, host, cached_pair(0, &calls));
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(made->public_key_path, secret_file + ".pub");
  EXPECT_EQ(mode_of(secret_file), 0600u);
  EXPECT_EQ(mode_of(secret_file + ".pub"), 0644u);
  // 524160 public key bytes in base64: 524160 / 3 * 4 = 698880 characters.
  EXPECT_EQ(read_text(secret_file + ".pub").size(), 698880u);
  // Given the private path, the reader turns to the ".pub" file beside it.
  EXPECT_EQ(read_pq_public_key_file(secret_file), keys0.public_key);

  // Present: read back, nothing made.
  auto again = load_or_create_pq_keypair(dir, host, cached_pair(1, &calls));
  ASSERT_TRUE(again.has_value());
  // The generator passed in this time would have returned pair 1, so both the unchanged count and
  // the keys of pair 0 show that it was not called.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(std::ranges::equal(again->secret_key.span(), keys0.secret_key));

  // An empty public file makes a new pair even though the secret key is fine.
  write_text(secret_file + ".pub", "");
  again = load_or_create_pq_keypair(dir, host, cached_pair(1, &calls));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(std::ranges::equal(again->secret_key.span(), keys1.secret_key));
  EXPECT_EQ(read_pq_public_key_file(again->public_key_path), keys1.public_key);

  // A secret key of the wrong length is never handed out.
  write_text(secret_file, common::base64_encode(std::vector<uint8_t>(100, 7)));
  again = load_or_create_pq_keypair(dir, host, cached_pair(0, &calls));
  ASSERT_TRUE(again.has_value());
  // The 100 bytes were valid base64, so the decoded length must have caused this third generation.
  // Pair 0 is offered again because pair 1 is the one on disk, which makes the replacement
  // visible.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(std::ranges::equal(again->secret_key.span(), keys0.secret_key));
}

// The generator's error comes back with its type and message unchanged.
TEST_F(KeyStore, PqKeyPairGenerationFailureIsAPqKeyError) {
  auto failing = []() -> ExResult<oqs::KemKeyPair> {
    return ex(ExceptionType::PQKeyError, "Cannot generate KEM keypair");
  };
  auto made = load_or_create_pq_keypair(dir, host, failing);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), Exception(ExceptionType::PQKeyError, "Cannot generate KEM keypair"));
}

// The one real Classic McEliece key generation of this binary.
TEST_F(KeyStore, PqKeyPairIsGeneratedOnTheLargeStack) {
  auto made = load_or_create_pq_keypair(dir, host);
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  // The sizes are asserted before the keys go to liboqs, which takes bare pointers and would read
  // past the end of a short buffer.
  ASSERT_EQ(made->secret_key.size(), kPqSecretKeyBytes);
  const auto public_key = read_pq_public_key_file(made->public_key_path);
  ASSERT_EQ(public_key.size(), kPqPublicKeyBytes);

  std::unique_ptr<OQS_KEM, decltype(&OQS_KEM_free)> kem(
      OQS_KEM_new("Classic-McEliece-460896"), &OQS_KEM_free);
  std::vector<uint8_t> ct(kem->length_ciphertext), ss1(32), ss2(32);
  // The secret is wrapped with the public key read from the file and unwrapped with the secret key
  // held in memory. Equal results show that the file and the returned key belong to the same pair.
  ASSERT_EQ(OQS_KEM_encaps(kem.get(), ct.data(), ss1.data(), public_key.data()), OQS_SUCCESS);
  ASSERT_EQ(OQS_KEM_decaps(kem.get(), ss2.data(), ct.data(), made->secret_key.data()),
            OQS_SUCCESS);
  EXPECT_EQ(ss1, ss2);
}

TEST_F(KeyStore, UnreadablePqPublicKeyGivesEmptyBytesAndAnError) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  ASSERT_TRUE(ensure_key_dir(dir, host).has_value());
  // A missing file and, below, one that does not decode give the same result: empty bytes and one
  // logged message each, hence the count of 2.
  EXPECT_TRUE(read_pq_public_key_file(file("missing.pqkey")).empty());
  write_text(file("bad.pqkey.pub"), "not base64!");
  EXPECT_TRUE(read_pq_public_key_file(file("bad.pqkey")).empty());
  EXPECT_EQ(sink->count("PQ key file content is not valid - you will need to register again."), 2u);
  EXPECT_TRUE(sink->contains("(if not found, it was either deleted or simply not generated yet)"));
}

TEST_F(KeyStore, AlgorithmFileIsWrittenOnceAndReadTrimmed) {
  ASSERT_TRUE(ensure_key_dir(dir, host).has_value());
  const std::string cfg = file("zoltnet_alice_JSON_C2S_MESSAGE_SIGNING.cfg");

  auto algo = persist_default_crypto_algorithm(dir, "JSON_C2S_MESSAGE_SIGNING", "Dilithium5", host);
  ASSERT_TRUE(algo.has_value());
  EXPECT_EQ(*algo, "Dilithium5");
  EXPECT_EQ(read_text(cfg), "Dilithium5");
  EXPECT_EQ(mode_of(cfg), 0644u);

  struct Case {
    std::string content;
    std::string expect;
  };
  // What the file says wins over the default, even when it is empty. The second row is wrapped in
  // U+00A0 (c2 a0) and U+3000 (e3 80 80), which trimming of ASCII white space alone would leave in
  // place. The bytes ff fe never occur in UTF-8, so the last row falls back to the default.
  const Case cases[] = {
      {" Falcon-512\n", "Falcon-512"},
      {"\xc2\xa0\tFalcon-1024\xe3\x80\x80\r\n", "Falcon-1024"},  // Unicode white space
      {"", ""},
      {"\xff\xfe", "Dilithium5"},  // not UTF-8: the default
  };
  for (const auto& c : cases) {
    write_text(cfg, c.content);
    algo = persist_default_crypto_algorithm(dir, "JSON_C2S_MESSAGE_SIGNING", "Dilithium5", host);
    ASSERT_TRUE(algo.has_value());
    EXPECT_EQ(*algo, c.expect);
    EXPECT_EQ(read_text(cfg), c.content);  // never rewritten
  }

  // Unlike the call above, which keeps an existing file, this one replaces the content.
  ASSERT_TRUE(write_crypto_algo_cfg(dir, "JSON_C2S_MESSAGE_SIGNING", "Dilithium3", host));
  EXPECT_EQ(read_text(cfg), "Dilithium3");
}

TEST_F(KeyStore, AlgorithmFileThatOpensButDoesNotReadGivesTheDefault) {
  // A directory opens for reading but cannot be read.
  const std::string cfg = file("zoltnet_alice_P2P_HANDSHAKE_METHOD.cfg");
  // Also creates the key directory as the parent, so opening succeeds and only the read fails.
  fs::create_directories(cfg);
  auto algo = persist_default_crypto_algorithm(dir, "P2P_HANDSHAKE_METHOD", "QuillfernPQ", host);
  ASSERT_TRUE(algo.has_value());
  EXPECT_EQ(*algo, "QuillfernPQ");
  EXPECT_TRUE(fs::is_directory(cfg));
}

TEST_F(KeyStore, AlgorithmFileWriteFailureIsAWriteError) {
  // The key directory does not exist.
  const std::string cfg = file("zoltnet_alice_P2P_HANDSHAKE_METHOD.cfg");
  auto algo = persist_default_crypto_algorithm(dir, "P2P_HANDSHAKE_METHOD", "QuillfernPQ", host);
  ASSERT_FALSE(algo.has_value());
  // The outer error has its own type and carries the inner one as debug text. The inner type
  // prints as "Unknown exception", and os error 2 is the system's code for a missing file or
  // directory.
  EXPECT_EQ(algo.error(),
            Exception(ExceptionType::WriteError,
                      "Cannot persist default crypto algo: Exception { exception_type: Unknown "
                      "exception, message: \"Failed to create file " +
                          cfg + ": No such file or directory (os error 2)\" }"));
}

TEST_F(KeyStore, PeerKeyDirIsTheDomainOfTheUserName) {
  struct Case {
    const char* username;
    const char* subdir;  // nullptr: refused
  };
  // The domain is used only when there is exactly one "@" with text after it; "bob", "a@b@c" and
  // "bob@" get the key directory itself, written with a trailing slash. A domain of "." or ".." or
  // one with a slash is refused, because it would not name a single subdirectory.
  const Case cases[] = {
      {"bob@example.com", "/example.com"}, {"bob", "/"},     {"a@b@c", "/"},
      {"bob@", "/"},                       {"bob@..", nullptr}, {"bob@.", nullptr},
      {"bob@a/b", nullptr},                {"bob@/etc", nullptr},
  };
  for (const auto& c : cases) {
    auto made = peer_key_dir(dir, c.username);
    if (c.subdir == nullptr) {
      ASSERT_FALSE(made.has_value()) << c.username;
      EXPECT_EQ(made.error().exception_type, ExceptionType::InvalidValue);
      continue;
    }
    ASSERT_TRUE(made.has_value()) << c.username;
    EXPECT_EQ(*made, dir + c.subdir);
    EXPECT_TRUE(fs::is_directory(*made));
    EXPECT_EQ(mode_of(*made), 0700u);
  }
  // The refused names created nothing, and the fallback rows added no entry of their own.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"example.com"});
}

TEST_F(KeyStore, WriteFileReplacesALinkAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(ensure_key_dir(dir, host).has_value());
  const std::string victim = (tmp / "victim").string();
  write_text(victim, "keep");
  fs::create_symlink(victim, file("10.0.0.2.pqkey.pub"));
  const std::string text = "QUJD";
  // The four bytes are stored as given; write_file does no encoding of its own.
  ASSERT_TRUE(write_file(file("10.0.0.2.pqkey.pub"),
                         std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_text(file("10.0.0.2.pqkey.pub")), "QUJD");
  // One entry under the final name: the link is gone, and so is any file used on the way.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"10.0.0.2.pqkey.pub"});

  auto failed = write_file(file("no/such/dir"), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().exception_type, ExceptionType::SystemError);
  // This type shares the generic text, which is why a failed file creation reads "Unknown
  // exception" inside other errors.
  EXPECT_EQ(exception_type_text(failed.error().exception_type), "Unknown exception");
}

TEST_F(KeyStore, RemoveKeyFileWarnsAndIgnoresAMissingFile) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  ASSERT_TRUE(ensure_key_dir(dir, host).has_value());
  write_text(file("p.hs_certkey.pub"), "");
  // The path is given without ".pub", yet the public file is the one removed.
  remove_key_file(file("p.hs_certkey"), "Deleting peer cert pub key file because it is empty");
  EXPECT_FALSE(fs::exists(file("p.hs_certkey.pub")));
  // No such file exists, but the reason is still logged and the call returns normally.
  remove_key_file(file("gone.hs_certkey.pub"), "again");
  EXPECT_TRUE(sink->contains("again"));
}

TEST_F(KeyStore, PrivateKeysNeverReachTheLog) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink, common::log::Level::Trace);
  auto cert = load_or_create_signing_cert("Dilithium5", dir, host);
  ASSERT_TRUE(cert.has_value());
  // Loading a second time covers the path that reads existing files, where secret text could be
  // logged just as well as during creation. The handshake pair gets the same two calls.
  cert = load_or_create_signing_cert("Dilithium5", dir, host);
  ASSERT_TRUE(cert.has_value());
  auto hs = load_or_create_handshake_cert(dir, host);
  ASSERT_TRUE(hs.has_value());
  hs = load_or_create_handshake_cert(dir, host);
  ASSERT_TRUE(hs.has_value());
  const std::vector<uint8_t> msg = {1, 2, 3};
  ASSERT_TRUE(oqs_sign("Dilithium5", *cert, msg, nullptr).has_value());

  // Short prefixes also catch a key that is cut off when printed: 16 base64 characters stand for
  // 12 bytes, 16 hex digits for 8. Both spellings are searched because either could end up in a
  // message.
  const std::string secrets[] = {
      common::base64_encode(cert->private_key.span()).substr(0, 16),
      common::hex_encode(cert->private_key.span()).substr(0, 16),
      common::base64_encode(hs->private_key.span()).substr(0, 16),
      common::hex_encode(hs->private_key.span()).substr(0, 16),
  };
  // Without any captured lines the loop below would pass without checking anything.
  ASSERT_FALSE(sink->lines().empty());
  for (const auto& line : sink->lines()) {
    for (const auto& s : secrets) EXPECT_EQ(line.message.find(s), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace wendral::key
