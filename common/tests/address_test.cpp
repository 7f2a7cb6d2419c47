/*
 * Pins down the text forms of addresses, timestamps and debug output, plus the handling of white
 * space and invalid UTF-8. Most tests walk a table of inputs and expected results and stream the
 * failing entry into the message. Parsers return an optional, so a refused text shows up as an
 * empty result. Where a type is both read and written, the two directions are checked against each
 * other, so a change to one side usually needs the same change on the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/debug_text.h"
#include "common/ip_address.h"
#include "common/socket_address.h"
#include "common/unicode.h"
#include "common/utc_time.h"

namespace common {
namespace {

TEST(IpAddress, WritesIpv6InRfc5952Form) {
  // Only a run of two or more zero groups shrinks to "::". In 2001:0:0:1:0:0:0:1 the runs have
  // lengths 2 and 3, so the second one is shortened. On input "::" may stand for a single group,
  // which is why 1:2:3:4:5:6:7:: is read but written with a plain 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},  // lower case, no leading zeros
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},           // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                    // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},              // the first run on a tie
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"fe80::1", "fe80::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // IPv4-mapped keeps its dotted tail
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  for (const auto& [in, out] : cases) {
    // ASSERT stops the test here on a refused text, since the lines below dereference the
    // optional.
    const auto a = IpAddress::parse(in);
    ASSERT_TRUE(a.has_value()) << in;
    EXPECT_TRUE(a->is_v6()) << in;
    EXPECT_EQ(a->to_string(), out) << in;
    // The written form must read back as the same address, not merely look right.
    EXPECT_EQ(IpAddress::parse(out), a) << out;
  }
}

TEST(IpAddress, RefusesMalformedTexts) {
  // Octets take no leading zeros, and "::" needs at least one group left to fill, so eight groups
  // around it are refused. Brackets and a %scope belong to SocketAddress and are refused here.
  for (const std::string bad :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "256.1.1.1", "1.2.3.0004", "1..2.3",
        "+1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "1.2.3.a", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::",
        "g::", ":1::", "1:", ":::", "1:2:3:4:5:6::7:8", "1.2.3.4::", "::1.2.3", "::1.2.3.4:5",
        "[::1]", "fe80::1%2", "::ffff:1.2.3.256"}) {
    EXPECT_FALSE(IpAddress::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(IpAddress, MaskingClearsHostBits) {
  EXPECT_EQ(IpAddress::parse("10.1.2.3")->masked(8), IpAddress::parse("10.0.0.0"));
  // 77 is 01001101 in binary; a /27 keeps the top three bits of the last octet, 010, which gives
  // 64.
  EXPECT_EQ(IpAddress::parse("192.168.1.77")->masked(27), IpAddress::parse("192.168.1.64"));
  // Prefix lengths 0 and 32 are the ends of the range, where shifting a 32-bit value by its full
  // width would be undefined.
  EXPECT_EQ(IpAddress::parse("10.1.2.3")->masked(0), IpAddress::parse("0.0.0.0"));
  EXPECT_EQ(IpAddress::parse("10.1.2.3")->masked(32), IpAddress::parse("10.1.2.3"));
  // 36 bits cover two whole groups and the top four bits of the third, so ffff becomes f000.
  EXPECT_EQ(IpAddress::parse("2001:db8:ffff::1")->masked(36), IpAddress::parse("2001:db8:f000::"));
  EXPECT_EQ(IpAddress::parse("2001:db8::1")->masked(128), IpAddress::parse("2001:db8::1"));
}

TEST(IpAddress, FamiliesNeverCompareEqual) {
  EXPECT_NE(IpAddress::parse("0.0.0.0"), IpAddress::parse("::"));
  // Family decides the order before value: even the highest IPv4 address sorts below the all-zero
  // IPv6 one.
  EXPECT_LT(*IpAddress::parse("255.255.255.255"), *IpAddress::parse("::"));
  // The integer holds the first octet in its most significant byte: C0.A8.00.01 is 192.168.0.1.
  EXPECT_EQ(IpAddress::v4(0xC0A80001u), IpAddress::parse("192.168.0.1"));
}

TEST(SocketAddress, ParsesAndWritesTheStandardTexts) {
  // Ports may carry leading zeros, unlike octets, and are written without them. A scope of 0 means
  // none, so %0 vanishes from the text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.20:51820", "192.168.1.20:51820"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"[::1]:80", "[::1]:80"},
      {"[2001:DB8:0:0:0:0:0:1]:65535", "[2001:db8::1]:65535"},
      {"[fe80::1%2]:51820", "[fe80::1%2]:51820"},
      {"[fe80::1%0]:1", "[fe80::1]:1"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
  };
  for (const auto& [in, out] : cases) {
    const auto a = SocketAddress::parse(in);
    ASSERT_TRUE(a.has_value()) << in;
    EXPECT_EQ(a->to_string(), out) << in;
  }
  // 4294967295 is the largest 32-bit scope; the next number up is among the refused texts below.
  // The text form has no place for flowinfo, so it reads as 0.
  const auto scoped = SocketAddress::parse("[fe80::1%4294967295]:7");
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->scope_id(), 4294967295u);
  EXPECT_EQ(scoped->flowinfo(), 0u);
}

TEST(SocketAddress, RefusesMalformedTexts) {
  // An IPv6 address needs brackets, as ::1:80 would be ambiguous, and IPv4 must not have them.
  // Scopes are numeric, so an interface name is refused.
  for (const std::string bad :
       {"", "192.168.1.20", "192.168.1.20:", "1.2.3.4:65536", "1.2.3.4:+80", "1.2.3.4:-1",
        "1.2.3.4:8 0", "::1:80", "[::1]", "[::1]:", "[1.2.3.4]:80", "[fe80::1%eth0]:1",
        "[fe80::1%]:1", "[fe80::1%4294967296]:1", "[::1:80", "::1]:80", "host:80",
        "1.2.3.4:99999999999999999999999"}) {
    EXPECT_FALSE(SocketAddress::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(SocketAddress, EqualityCoversPortScopeAndFlow) {
  const auto ip = *IpAddress::parse("fe80::1");
  // Each inequality below changes a single argument, so a field left out of the comparison fails
  // its own line.
  EXPECT_EQ(SocketAddress(ip, 1, 0, 2), SocketAddress(ip, 1, 0, 2));
  EXPECT_NE(SocketAddress(ip, 1, 0, 2), SocketAddress(ip, 1, 0, 3));
  EXPECT_NE(SocketAddress(ip, 1, 7, 2), SocketAddress(ip, 1, 0, 2));
  EXPECT_NE(SocketAddress(ip, 1), SocketAddress(ip, 2));
  // IPv4 has neither: the values are dropped.
  const auto v4 = *IpAddress::parse("10.0.0.1");
  EXPECT_EQ(SocketAddress(v4, 1, 7, 2), SocketAddress(v4, 1));
}

TEST(Unicode, StripsEveryWhiteSpaceCharacter) {
  const std::string spaces =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8A"
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  // White space goes from the middle of the text as well as from its end, unlike with
  // trim_white_space.
  EXPECT_EQ(strip_white_space("a" + spaces + "b" + spaces), "ab");
  EXPECT_EQ(strip_white_space(spaces), "");
  // Look-alikes that are not White_Space stay: U+200B (zero width space), U+180E.
  EXPECT_EQ(strip_white_space("a\xE2\x80\x8B" "b\xE1\xA0\x8E"), "a\xE2\x80\x8B" "b\xE1\xA0\x8E");
  // Invalid UTF-8 is kept byte for byte, never dropped or crashed on.
  EXPECT_EQ(strip_white_space("\xC2 \xE2\x80"), "\xC2\xE2\x80");
}

TEST(Unicode, TrimsWhiteSpaceAtBothEndsOnly) {
  const std::string spaces = " \t\xC2\xA0\xE3\x80\x80";  // blank, tab, U+00A0, U+3000
  EXPECT_EQ(trim_white_space(spaces + "a b" + spaces), "a b");
  EXPECT_EQ(trim_white_space(spaces), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx "), "\xE2\x80\x8Bx");  // U+200B is no white space
  EXPECT_EQ(trim_white_space(" \xC2"), "\xC2");                     // invalid UTF-8 stays
}

TEST(Unicode, LossyConversionReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split because "b" is a hex digit and would otherwise join the \xFF escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x80"), "\xEF\xBF\xBD");            // truncated: one replacement
  // ED may only be followed by 80 to 9F, so A0 ends the sequence at once and each of the three
  // bytes is replaced separately. E2 80 above is a valid beginning and counts as one.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

TEST(UtcTime, WritesRfc3339WithTheShortestExactFraction) {
  EXPECT_EQ(format_utc(Seconds(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc(Seconds(1'700'000'000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_utc(Seconds(1'700'000'000) + Millis(250)), "2023-11-14T22:13:20.250Z");
  // 1500 ns is 1.5 microseconds, so six digits would lose the half and nine are written. The date
  // also covers the leap day of a century year divisible by 400.
  EXPECT_EQ(format_utc(Seconds(951'782'400) + Nanos(1'500)), "2000-02-29T00:00:00.000001500Z");
  EXPECT_EQ(format_utc(Seconds(1'700'000'000) + Nanos(1)), "2023-11-14T22:13:20.000000001Z");
  // Times before the epoch must round down to the previous second, leaving a positive fraction;
  // truncating toward zero would give second 0 and a negative one.
  EXPECT_EQ(format_utc(Nanos(-1)), "1969-12-31T23:59:59.999999999Z");
}

TEST(UtcTime, ReadsRfc3339InUtc) {
  // An empty time marks a text that must be refused. Offsets are subtracted: 00:13:20+02:00 is
  // 22:13:20 the day before. Digits past the ninth are cut, not rounded, so .0000000019 gives 1
  // ns. The leap second 23:59:60 lands on the following midnight.
  const struct {
    const char* text;
    std::optional<WallTime> time;
  } cases[] = {
      {"2023-11-14T22:13:20Z", Seconds(1'700'000'000)},
      {"2023-11-14t22:13:20z", Seconds(1'700'000'000)},
      {"2023-11-14 22:13:20Z", std::nullopt},  // the blank separator is not taken
      {"2023-11-15T00:13:20+02:00", Seconds(1'700'000'000)},
      {"2023-11-14T21:43:20-00:30", Seconds(1'700'000'000)},
      {"2023-11-14T22:13:20.25Z", Seconds(1'700'000'000) + Millis(250)},
      {"2023-11-14T22:13:20.0000000019Z", Seconds(1'700'000'000) + Nanos(1)},
      {"2000-02-29T00:00:00Z", Seconds(951'782'400)},
      {"1969-12-31T23:59:59.999999999Z", Nanos(-1)},
      {"2016-12-31T23:59:60Z", Seconds(1'483'228'800)},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},  // no offset
      {"2023-11-14T22:13:20+0000", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {" 2023-11-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"23-11-14T22:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
  }
  const WallTime t = Seconds(1'700'000'000) + Nanos(1'500);
  EXPECT_EQ(parse_rfc3339(format_utc(t)), t);
}

TEST(DebugText, QuotesWithEscapes) {
  EXPECT_EQ(debug_quoted("a\"b\\c\td\re\nf\x01"), "\"a\\\"b\\\\c\\td\\re\\nf\\u{1}\"");
  EXPECT_EQ(debug_bytes(std::vector<uint8_t>{1, 255}), "[1, 255]");
  EXPECT_EQ(debug_optional(std::optional<int>{}), "None");
  EXPECT_EQ(debug_optional(std::optional<int>{5}), "Some(5)");
}

TEST(DebugText, LongTextsShowAPrefixAndTheirLength) {
  // The limit counts bytes of the source text before escaping: "a\nbcd" with limit 2 keeps the
  // letter and the newline, though they show as three characters. The length in parentheses is
  // that of the whole text, and is missing when nothing was cut.
  const struct {
    std::string text;
    size_t limit;
    std::string shown;
  } cases[] = {
      {"abc", 3, "\"abc\""},
      {"abcd", 3, "\"abc\"... (4 bytes)"},
      {"a\nbcd", 2, "\"a\\n\"... (5 bytes)"},
      // Not inside a character: "\xc3\xa9" is one.
      {"ab\xc3\xa9z", 3, "\"ab\"... (5 bytes)"},
      {std::string(8 << 20, '<'), 4, "\"<<<<\"... (8388608 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted_prefix(c.text, c.limit), c.shown) << c.shown;
}

}  // namespace
}  // namespace common
