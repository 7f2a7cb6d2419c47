/*
 * Checks how a logging spec text becomes a Filter and which records that filter lets through. The
 * tests hand texts to parse_level_text and look at what comes back: the filter itself, the
 * warnings, the silences_errors notice and the pattern_refused flag. A record passes only if the
 * directives accept its level and target and the optional pattern accepts its message. The tests
 * share no state. Two of them feed huge patterns or messages, to hold the regex engine to bounded
 * stack use.
 */
#include "daemon/src/log/log_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wendral::logger {
namespace {

// Asks the directives first; a record they refuse does not reach the pattern. The default message
// suits cases without a pattern, where any text matches.
bool passes(const Filter& f, Level level, std::string_view target, std::string_view message = "m") {
  return f.enabled(level, target) && f.matches(message);
}

// Names match as plain string prefixes, so the vpn name also covers "vpninterface". With
// "info,glenwick=warn" the handshake target falls under glenwick and its Info is refused, while
// the vpn target falls back to the bare "info". A text made only of names has no such fallback:
// other targets are refused even at Error.
TEST(LevelText, DecidesPerTargetAndLevel) {
  struct Case {
    const char* text;
    const char* target;
    Level level;
    const char* message;
    bool passes;
  };
  const char* vpn = "quillfern_libwendral::vpn";
  // Empty text acts like "error". What follows a single '/' is a regex searched anywhere in the
  // message unless anchored; with two slashes the text is rejected and the error default applies.
  // Blanks around a level are trimmed, but one before '=' stays in the name, so "glenwick " is no
  // prefix of "glenwick".
  const Case cases[] = {
      {"", vpn, Level::Error, "m", true},
      {"", vpn, Level::Warn, "m", false},
      {"Error", vpn, Level::Error, "m", true},
      {"Error", vpn, Level::Warn, "m", false},
      {"info,glenwick=warn", "glenwick::noise::handshake", Level::Warn, "m", true},
      {"info,glenwick=warn", "glenwick::noise::handshake", Level::Info, "m", false},
      {"info,glenwick=warn", vpn, Level::Info, "m", true},
      {"info,glenwick=warn", vpn, Level::Debug, "m", false},
      {vpn, vpn, Level::Trace, "m", true},
      {vpn, "quillfern_libwendral::vpninterface", Level::Trace, "m", true},
      {vpn, "quillfern_libwendral::session", Level::Error, "m", false},
      {vpn, "panic", Level::Error, "m", false},
      {"debug/timeout", vpn, Level::Debug, "read timeout after 5 s", true},
      {"debug/timeout", vpn, Level::Debug, "read failed", false},
      {"debug/timeout", vpn, Level::Trace, "timeout", false},
      {"debug/^conn.*ok$", vpn, Level::Info, "connection ok", true},
      {"a/b/c", vpn, Level::Error, "m", true},
      {"a/b/c", vpn, Level::Warn, "m", false},
      {"off", vpn, Level::Error, "m", false},
      {"TRACE", vpn, Level::Trace, "m", true},
      // The longer name decides when two names prefix the target.
      {"glenwick=error,glenwick::noise=trace", "glenwick::noise::timers", Level::Trace, "m", true},
      {"glenwick::noise=error,glenwick=trace", "glenwick::noise::timers", Level::Warn, "m", false},
      {"glenwick=error,glenwick::noise=trace", "glenwick::device", Level::Warn, "m", false},
      // A name with "=" and nothing after it passes everything of that target.
      {"glenwick=", "glenwick::device", Level::Trace, "m", true},
      {"glenwick = ", "glenwick::device", Level::Trace, "m", false},  // name keeps its blank
      {" warn , glenwick = debug ", "glenwick", Level::Debug, "m", false},
      {" warn , glenwick= debug ", "glenwick", Level::Debug, "m", true},
      // The same name again replaces the earlier directive.
      {"glenwick=trace,glenwick=error", "glenwick", Level::Warn, "m", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_level_text(c.text);
    // Prints the whole case, since the two compared bools alone would not tell which row failed.
    EXPECT_EQ(passes(*parsed.filter, c.level, c.target, c.message), c.passes)
        << "'" << c.text << "' " << c.target << " " << int(c.level) << " " << c.message;
  }
}

// A bad part is dropped alone: "info,a=b=c,glenwick=warn" keeps info and glenwick, two directives.
// Blank parts are skipped without a warning.
TEST(LevelText, WarnsAboutBadPartsAndKeepsTheRest) {
  struct Case {
    const char* text;
    std::vector<std::string> warnings;
    // The fallback directive counts too, so "a/b/c" ends with one although its whole text was
    // rejected.
    size_t directives;
  };
  const Case cases[] = {
      {"a/b/c", {"invalid logging spec 'a/b/c' (too many '/'s)"}, 1},
      {"info,glenwick=loud", {"invalid logging spec 'loud'"}, 1},
      {"info,a=b=c,glenwick=warn", {"invalid logging spec 'a=b=c'"}, 2},
      {"info,,  ,glenwick", {}, 2},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_level_text(c.text);
    EXPECT_EQ(parsed.warnings, c.warnings) << c.text;
    EXPECT_EQ(parsed.filter->directives().size(), c.directives) << c.text;
  }
}

// A text that lets no Error record of the daemon's own targets through is
// kept, with a warning on standard error; one that lets some through, or
// switches everything off by name, is taken at its word.
TEST(LevelText, WarnsWhenNoErrorOfTheDaemonGetsThrough) {
  // The hint is added where a bare word was taken as a target. A part with "=" gets none, as in
  // "other=debug", because there a target was clearly meant.
  const std::string levels = "not a level (off, error, warn, info, debug, trace)";
  const auto silenced = [](const std::string& text) {
    return "logging spec '" + text +
           "' lets no error record of the daemon through, so the log stays empty";
  };
  struct Case {
    std::string text;
    std::optional<std::string> warning;
  };
  // "glenwick=off" warns because the remaining targets have no directive and so get nothing
  // either. The last row silences just as much, but names the targets one by one, which counts as
  // intended. One passing subtree, as in "glenwick::noise=error", is enough to avoid the warning.
  const Case cases[] = {
      {"3", silenced("3") + "; '3' is read as a log target, " + levels},
      {"verbose", silenced("verbose") + "; 'verbose' is read as a log target, " + levels},
      {"3/timeout", silenced("3/timeout") + "; '3' is read as a log target, " + levels},
      {"glenwick=off", silenced("glenwick=off")},
      {"other=debug", silenced("other=debug")},
      {"wendral=info", std::nullopt},  // a prefix of wendral_ipc
      {"", std::nullopt},
      {"Error", std::nullopt},
      {"info,glenwick=warn", std::nullopt},
      {"debug/timeout", std::nullopt},
      {"warn,3", std::nullopt},
      {"quillfern_libwendral::vpn", std::nullopt},
      {"glenwick::noise=error", std::nullopt},
      {"a/b/c", std::nullopt},
      {"off", std::nullopt},
      {"quillfern_libwendral=off,glenwick=off,wendral_ipc=off,panic=off", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_level_text(c.text);
    EXPECT_EQ(parsed.silences_errors, c.warning) << c.text;
  }
  ::testing::internal::CaptureStderr();
  // The bad 'loud' part is dropped, which leaves only the target 'verbose', so both kinds of
  // warning appear, the parse warning first. The second still quotes the full text.
  print_warnings(parse_level_text("verbose,glenwick=loud"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: invalid logging spec 'loud', ignoring it\n"
            "warning: " + silenced("verbose,glenwick=loud") +
                "; 'verbose' is read as a log target, " + levels + "\n");
}

// Losing the pattern leaves the level in force, so the filter gets wider: at Debug any message now
// passes.
TEST(LevelText, BadPatternIsDroppedWithAWarning) {
  const auto parsed = parse_level_text("debug/(unclosed");
  ASSERT_EQ(parsed.warnings.size(), 1u);
  EXPECT_TRUE(parsed.warnings[0].starts_with("invalid regex filter - ")) << parsed.warnings[0];
  EXPECT_FALSE(parsed.filter->has_pattern());
  EXPECT_TRUE(passes(*parsed.filter, Level::Debug, "x", "anything"));
}

TEST(LevelText, PatternsTheEngineCannotTakeAreRefused) {
  // Expanded, the nested counts ask for 100 * 100 * 100 * 100 = 100,000,000 copies of 'a', so the
  // pattern has to be refused by size although its syntax is valid.
  const std::string too_large = "info/((((a{100}){100}){100}){100})";
  for (const std::string& text : {std::string("debug/(unclosed"), std::string("debug/a\\1"),
                                  too_large}) {
    const auto parsed = parse_level_text(text);
    ASSERT_EQ(parsed.warnings.size(), 1u) << text;
    EXPECT_TRUE(parsed.warnings[0].starts_with("invalid regex filter - ")) << parsed.warnings[0];
    // Tells a refused pattern apart from other warnings, so that a caller with a working filter
    // can keep it.
    EXPECT_TRUE(parsed.pattern_refused) << text;
    EXPECT_FALSE(parsed.filter->has_pattern()) << text;
  }
  EXPECT_FALSE(parse_level_text("debug/timeout").pattern_refused);
  EXPECT_FALSE(parse_level_text("debug").pattern_refused);
}

TEST(LevelText, DeeplyNestedPatternDoesNotExhaustTheStack) {
  // 30,000 nested groups (a 60 KB text, as config.json or SetConfig may carry):
  // a recursive compiler overflows the stack on it.
  constexpr size_t kDepth = 30000;
  const std::string text = "info/" + std::string(kDepth, '(') + "a" + std::string(kDepth, ')');
  const auto parsed = parse_level_text(text);
  EXPECT_TRUE(parsed.warnings.empty());
  ASSERT_TRUE(parsed.filter->has_pattern());
  // The search is unanchored and finds the 'a' in the middle. The next check shows that the
  // pattern really decides and does not just let everything through.
  EXPECT_TRUE(parsed.filter->matches("xax"));
  EXPECT_FALSE(parsed.filter->matches("xyz"));
}

// The directive without a name counts as shortest and comes first. With this order a scan from the
// back meets the longest matching name first.
TEST(LevelText, DirectivesStaySortedByNameLength) {
  const auto parsed = parse_level_text("glenwick::noise=debug,info,glenwick=warn");
  const std::vector<Directive> want = {
      {std::nullopt, Level::Info}, {"glenwick", Level::Warn}, {"glenwick::noise", Level::Debug}};
  EXPECT_EQ(parsed.filter->directives(), want);
}

TEST(LevelText, PatternOnAVeryLongMessageDoesNotExhaustTheStack) {
  // A backtracking matcher recurses once per repetition here and overflows the stack.
  const auto parsed = parse_level_text("info/^(a|b)*$");
  ASSERT_TRUE(parsed.warnings.empty());
  const std::string message(100000, 'a');
  EXPECT_TRUE(parsed.filter->matches(message));
  // The trailing "c" defeats the anchored pattern only after 100,000 repetitions, so failure is
  // tested at full depth as well as success.
  EXPECT_FALSE(parsed.filter->matches(message + "c"));
}

}  // namespace
}  // namespace wendral::logger
