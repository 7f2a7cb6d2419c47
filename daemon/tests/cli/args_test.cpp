/*
 * Runs the parser on lists of words and compares the outcome with an expected Args or an exit
 * status. The helper parse supplies the program name and hands back the result with the text of
 * both streams, so a case states only its options. The token test builds its own argument array,
 * because it needs memory that can be overwritten and then looked at again. Help and bad input
 * both arrive on the error side of the result; the status and the stream written to tell them
 * apart.
 */
#include "daemon/src/cli/args.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace wendral {
namespace {

struct Outcome {
  common::Result<Args, ArgsExit> result;
  std::string out;
  std::string err;
};

Outcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "quillfern-wendral");
  std::vector<const char*> argv;
  // These pointers lead into the strings of words, so the program name has to be inserted before
  // this loop: a later insert could move the strings and leave argv dangling.
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  auto r = parse_args(int(argv.size()), argv.data(), out, err);
  return {std::move(r), out.str(), err.str()};
}

// The token given on the command line is parsed, then overwritten in the
// argument memory that /proc/<pid>/cmdline shows.
TEST(Args, AuthTokenIsHiddenFromTheCommandLineAfterParsing) {
  const std::string token = "0123456789abcdef0123456789abcdef01234567";
  // The overwrite is done in place, so a masked token keeps its length: 40 characters become 40
  // times x.
  const std::string hidden(token.size(), 'x');
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> after;
  };
  // Where the value is joined to its option, only the part after "--auth-token=" or "-a" changes.
  // The last case has no token, so words equals after and nothing may be touched.
  const Case cases[] = {
      {{"--auth-token", token, "--ipc"}, {"--auth-token", hidden, "--ipc"}},
      {{"-u", "a@b.c", "-a", token}, {"-u", "a@b.c", "-a", hidden}},
      {{"--auth-token=" + token}, {"--auth-token=" + hidden}},
      {{"-a" + token}, {"-a" + hidden}},
      {{"--hostname", "node-a"}, {"--hostname", "node-a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "quillfern-wendral");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::ostringstream out, err;
    auto parsed = parse_args(int(argv.size()), argv.data(), out, err);
    ASSERT_TRUE(parsed.has_value()) << err.str();
    // Has to follow the parse, which would otherwise take the x characters for the token.
    hide_auth_token(int(argv.size()), argv.data());
    EXPECT_EQ(parsed->auth_token.has_value(), c.words != c.after);
    // Checked after the overwrite, so it fails if the parsed token is only a view of argv. The
    // fallback lets the case without a token pass.
    EXPECT_EQ(parsed->auth_token.value_or(token), token);
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_EQ(argv[i + 1], c.after[i]);
  }
}

TEST(Args, NoOptionsLeaveEverythingAbsent) {
  const auto o = parse({});
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(*o.result, Args{});
}

TEST(Args, EveryOptionInLongAndShortForms) {
  // Mixes the ways to give a value: as the next word, after "=", and glued to a short option as in
  // -m65535. That MTU is the highest accepted; 65536 is refused in the bad-input test.
  const auto o = parse({"--auth-token",
                        "tok",
                        "-l",
                        "0",
                        "--auto-listen-port",
                        "false",
                        "--apply-dns-search-suffix=true",
                        "--use-dns-over-https",
                        "false",
                        "-L",
                        "debug",
                        "-H",
                        "box",
                        "-i",
                        "wg",
                        "--ipc",
                        "-m65535",
                        "-t",
                        "true",
                        "--server=https://c.example",
                        "-u",
                        "a@b.example",
                        "-v"});
  ASSERT_TRUE(o.result.has_value()) << o.err;
  // Comparing one whole Args also shows a value that landed in the wrong field.
  Args want;
  want.auth_token = "tok";
  want.local_listen_port = 0;
  want.auto_listen_port = false;
  want.apply_dns_search_suffix = true;
  want.use_dns_over_https = false;
  want.logging_level = "debug";
  want.hostname = "box";
  want.interface_prefix = "wg";
  want.ipc_mode = true;
  want.mtu = 65535;
  want.telemetry_enabled = true;
  want.server = "https://c.example";
  want.username = "a@b.example";
  want.show_version = true;
  EXPECT_EQ(*o.result, want);

  // Covers the spellings left out above and some edges: "+5000" reads as 5000, and a logging level
  // of 3 stays the text "3".
  const auto longs = parse({"--local-listen-port=+5000", "--mtu", "0", "--logging-level=3",
                            "--hostname", "h", "--interface-prefix", "p", "--telemetry-enabled",
                            "false", "--username", "u", "--version", "--auth-token=", "-s", "s"});
  ASSERT_TRUE(longs.result.has_value()) << longs.err;
  EXPECT_EQ(longs.result->local_listen_port, 5000);
  EXPECT_EQ(longs.result->mtu, 0);
  EXPECT_EQ(longs.result->logging_level, "3");
  // "--auth-token=" yields a present but empty token, which differs from leaving the option out;
  // an absent optional would not equal "".
  EXPECT_EQ(longs.result->auth_token, "");
  EXPECT_TRUE(longs.result->show_version);
}

TEST(Args, BadInputEndsWithStatusTwoAndTheUsageLine) {
  // Each case breaks one rule: range, decimal digits only, a value that must follow, lower-case
  // true or false, no value after --ipc, known options, valid UTF-8, and no option given twice.
  const std::vector<std::vector<std::string>> cases = {
      {"--mtu", "65536"},
      {"--mtu=-1"},
      {"-l", "0x10"},
      {"--mtu", "12a"},
      {"--auto-listen-port"},
      {"--auto-listen-port", "True"},
      {"--telemetry-enabled", "yes"},
      {"--ipc", "true"},
      {"stray"},
      {"--no-such-option"},
      {"-x"},
      {"--hostname", "bad\xFFutf8"},
      {"--mtu", "1400", "--mtu", "1500"},
  };
  for (const auto& c : cases) {
    const auto o = parse(c);
    ASSERT_FALSE(o.result.has_value()) << c[0];
    EXPECT_EQ(o.result.error().status, 2) << c[0];
    EXPECT_NE(o.err.find("Usage: quillfern-wendral [OPTIONS]"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

TEST(Args, HelpListsTheOptionsWithValueNamesAndExitsZero) {
  for (const char* flag : {"-h", "--help"}) {
    // Help takes the error side although its status is 0, so a caller must read the status rather
    // than treat a missing Args as a failure. The valid --mtu before the flag does not prevent it.
    const auto o = parse({"--mtu", "1400", flag});
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().status, 0);
    EXPECT_TRUE(o.err.empty());
    EXPECT_NE(o.out.find("quillfern-wendral [OPTIONS]"), std::string::npos) << o.out;
    for (const char* shown :
         {"-a,--auth-token TOKEN", "-l,--local-listen-port NUMBER", "--auto-listen-port BOOLEAN",
          "--apply-dns-search-suffix BOOLEAN", "--use-dns-over-https BOOLEAN",
          "-L,--logging-level NUMBER", "-H,--hostname HOSTNAME", "-i,--interface-prefix NAME",
          "--ipc", "-m,--mtu NUMBER", "-t,--telemetry-enabled BOOLEAN", "-s,--server URL",
          "-u,--username EMAIL ADDRESS", "-v,--version"}) {
      EXPECT_NE(o.out.find(shown), std::string::npos) << shown << "\n" << o.out;
    }
    // Table order.
    EXPECT_LT(o.out.find("--auth-token"), o.out.find("--local-listen-port"));
    // A name that is not found gives npos, the largest position, so these order checks rely on the
    // loop above to prove that each name is present.
    EXPECT_LT(o.out.find("--ipc"), o.out.find("--mtu"));
    EXPECT_LT(o.out.find("--username"), o.out.find("--version"));
  }
}

}  // namespace
}  // namespace wendral
