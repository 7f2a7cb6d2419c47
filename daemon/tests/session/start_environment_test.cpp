// The variables every VPN start reads, as start-up checks them: each
// malformed value is refused with its variable, its text and why; good values
// reach the record.

#include "daemon/src/session/start_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "common/testing/testing.h"
#include "tests/fixtures/pki/test_pki.h"

namespace wendral::session {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The pinned names besides localhost, each with its one address.
std::map<std::string, std::string> pins_of(const StartEnvironment& e) {
  std::map<std::string, std::string> out;
  for (const auto& [name, list] : e.address_pins) {
    // Checked for localhost too, before the filter below leaves it out. A name with two addresses
    // fails here yet still gives its first one.
    EXPECT_EQ(list.size(), 1u) << name;
    // The check above lets the loop go on after a failure, so an empty list must be caught before
    // list[0].
    if (name != "localhost" && !list.empty()) out[name] = list[0].to_string();
  }
  return out;
}

// An empty environment is a valid one. Its only pin is localhost, looked up on its own below
// because pins_of leaves it out.
TEST(StartEnvironment, DefaultsWhenNothingIsSet) {
  const auto e = read_start_environment(env::fixed({}));
  // Stops here on a refusal, since the checks below read through e.
  ASSERT_TRUE(e) << e.error().debug();
  EXPECT_EQ(e->secure_relay_port, 8080);
  EXPECT_EQ(e->max_connection_attempts, 0u);
  EXPECT_EQ(e->injection_port, 0);
  EXPECT_EQ(pins_of(*e), (std::map<std::string, std::string>{}));
  EXPECT_EQ(e->address_pins.at("localhost")[0].to_string(), "127.0.0.1");
  EXPECT_EQ(e->extra_ca_file, "");
}

// The largest value of each strictly checked number is accepted, and a leading plus sign is
// allowed: 4294967295 is 2^32 - 1 and 65535 is 2^16 - 1. The next test refuses one more than each.
TEST(StartEnvironment, NumbersAndPinsThatAreTaken) {
  // Commas cut WENDRAL_RESOLVE into five pieces: svc with spaces around both halves, a twice, and
  // two empty ones at the end. Two pins remain.
  const auto e = read_start_environment(env::fixed({
      {"WENDRAL_SECURE_RELAY_PORT", "80a"},  // no number: 8080, nothing uses it
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "+4294967295"},
      {"WENDRAL_INJECTION_PORT", "65535"},
      {"WENDRAL_RESOLVE", " svc : 10.0.0.5 ,a:10.0.0.1,a:10.0.0.2,,"},
      {"WENDRAL_EXTRA_CA_FILE", ""},
  }));
  ASSERT_TRUE(e) << e.error().debug();
  EXPECT_EQ(e->secure_relay_port, 8080);
  EXPECT_EQ(e->max_connection_attempts, 4294967295u);
  EXPECT_EQ(e->injection_port, 65535);
  // White space goes; a later name replaces an earlier one; empty pieces are
  // passed over.
  EXPECT_EQ(pins_of(*e),
            (std::map<std::string, std::string>{{"svc", "10.0.0.5"}, {"a", "10.0.0.2"}}));
  // An empty file name counts as none given, whereas an empty number of attempts is refused in the
  // next test.
  EXPECT_EQ(e->extra_ca_file, "");
}

// Compares the whole error, so new wording for one of these refusals has to be entered here as
// well.
TEST(StartEnvironment, MalformedValuesAreRefusedWithTheirVariable) {
  common::testing::TempDir dir;
  // Supplies ca.pem, the one file here that the last check expects to be accepted.
  fixtures::TestPki pki(dir / "ca.pem");
  common::testing::write_text(dir / "empty.pem", "");
  common::testing::write_text(dir / "text.pem", "not a certificate\n");
  // A FIFO without a writer must not hold start-up up.
  ASSERT_EQ(::mkfifo((dir / "fifo.pem").c_str(), 0600), 0);
  const struct {
    const char* variable;
    std::string value;
    std::string why;
  } cases[] = {
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "abc", "not a number from 0 to 4294967295"},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "4294967296", "not a number from 0 to 4294967295"},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "", "not a number from 0 to 4294967295"},
      {"WENDRAL_MAX_CONNECTION_ATTEMPTS", "-1", "not a number from 0 to 4294967295"},
      {"WENDRAL_INJECTION_PORT", "abc", "not a number from 0 to 65535"},
      {"WENDRAL_INJECTION_PORT", "65536", "not a number from 0 to 65535"},
      {"WENDRAL_INJECTION_PORT", " 1", "not a number from 0 to 65535"},
      {"WENDRAL_RESOLVE", "garbage", "\"garbage\" is not name:address"},
      {"WENDRAL_RESOLVE", "svc:10.0.0.5,broken", "\"broken\" is not name:address"},
      {"WENDRAL_RESOLVE", "svc:10.0.0.5:1", "\"svc:10.0.0.5:1\" is not name:address"},
      {"WENDRAL_RESOLVE", "v6:fd00::1", "\"v6:fd00::1\" is not name:address"},
      {"WENDRAL_RESOLVE", ":10.0.0.5", "\":10.0.0.5\" is not name:address"},
      {"WENDRAL_RESOLVE", "other:10.0.0", "\"other:10.0.0\": \"10.0.0\" is no IPv4 address"},
      {"WENDRAL_RESOLVE", "other:", "\"other:\": \"\" is no IPv4 address"},
      {"WENDRAL_RESOLVE", " localhost :10.0.0.6",
       "\" localhost :10.0.0.6\" names localhost, which stays 127.0.0.1"},
      {"WENDRAL_EXTRA_CA_FILE", (dir / "missing.pem").string(),
       "cannot read extra CA file " + (dir / "missing.pem").string() +
           ": No such file or directory"},
      {"WENDRAL_EXTRA_CA_FILE", dir.path().string(),
       "cannot read extra CA file " + dir.path().string() + ": Is a directory"},
      {"WENDRAL_EXTRA_CA_FILE", (dir / "empty.pem").string(),
       "extra CA file " + (dir / "empty.pem").string() + " holds no PEM certificate"},
      {"WENDRAL_EXTRA_CA_FILE", (dir / "text.pem").string(),
       "extra CA file " + (dir / "text.pem").string() + " holds no PEM certificate"},
      {"WENDRAL_EXTRA_CA_FILE", (dir / "fifo.pem").string(),
       "extra CA file " + (dir / "fifo.pem").string() + " holds no PEM certificate"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.variable) + "=" + c.value;
    // Only this variable is set, so no other value can cause the refusal.
    const auto e = read_start_environment(env::fixed({{c.variable, c.value}}));
    // A value taken by mistake ends the test here, as there would be no error to compare.
    ASSERT_FALSE(e) << what;
    // For port 65536 the text is "Invalid WENDRAL_INJECTION_PORT value 65536: not a number from 0
    // to 65535".
    EXPECT_EQ(e.error(),
              Exception(ExceptionType::InvalidValue,
                        "Invalid " + std::string(c.variable) + " value " + c.value + ": " + c.why))
        << what;
  }
  // The test CA itself is taken.
  const auto good =
      read_start_environment(env::fixed({{"WENDRAL_EXTRA_CA_FILE", (dir / "ca.pem").string()}}));
  ASSERT_TRUE(good) << good.error().debug();
  // The record holds the path as it was given, not the contents of the file.
  EXPECT_EQ(good->extra_ca_file, (dir / "ca.pem").string());
}

}  // namespace
}  // namespace wendral::session
