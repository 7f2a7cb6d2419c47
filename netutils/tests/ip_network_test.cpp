/*
 * Pins down which network texts are accepted and how accepted ones print, going through parse and
 * to_string in a round trip. The remaining tests cover the prefix limits of the constructors, the
 * ordering, and the fmt output of networks and route priorities.
 */
#include "netutils/src/ip_network.h"
#include "netutils/src/route_priority.h"

#include <gtest/gtest.h>

namespace netutils {
namespace {

TEST(IpNetwork, ParsesWholeTextsWithinTheFamilyWidth) {
  const struct {
    const char* text;
    const char* parsed;  // nullptr: refused
  } cases[] = {
      {"10.1.0.0/16", "10.1.0.0/16"},
      {"10.1.2.3/16", "10.1.2.3/16"},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"FD00::/8", "fd00::/8"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"10.0.0.0/008", "10.0.0.0/8"},
      {"10.0.0.0/033", nullptr},
      {"10.0.0.0/40", nullptr},
      {"fd00::/129", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/8 ", nullptr},
      {"10.0.0/8", nullptr},
      {"host.example/8", nullptr},
      {"10.0.0.0/8/8", nullptr},
  };
  // The prefix is read as decimal despite leading zeros: 008 is 8, while 033 is 33 and exceeds 32.
  // Signs and trailing spaces are refused as non-digits.
  for (const auto& c : cases) {
    const auto n = IpNetwork::parse(c.text);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(n.has_value()) << c.text;
    } else {
      // An assertion rather than an expectation, because the next line dereferences the result.
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(n->to_string(), c.parsed);
    }
  }
  EXPECT_FALSE(IpNetwork::parse_v4("fd00::/8").has_value());
  EXPECT_EQ(IpNetwork::parse_v4("10.0.0.0/8")->prefix(), 8);
}

TEST(IpNetwork, HostAndMakeKeepPrefixesInRange) {
  const auto v4 = *common::IpAddress::parse("100.64.0.7");
  const auto v6 = *common::IpAddress::parse("fd00::7");
  EXPECT_EQ(IpNetwork::host(v4).to_string(), "100.64.0.7/32");
  EXPECT_EQ(IpNetwork::host(v6).to_string(), "fd00::7/128");
  EXPECT_FALSE(IpNetwork::make(v4, 33).has_value());
  EXPECT_TRUE(IpNetwork::make(v6, 128).has_value());
  EXPECT_EQ(IpNetwork(), *IpNetwork::parse("0.0.0.0/0"));
  // The addresses are equal, so the prefix decides and the shorter one sorts first.
  EXPECT_LT(*IpNetwork::parse("10.0.0.0/8"), *IpNetwork::parse("10.0.0.0/16"));
}

}  // namespace
}  // namespace netutils

namespace netutils {
namespace {

TEST(TextForms, SubnetPadsLikeTextAndRoutePriorityIsItsName) {
  const auto subnet = IpNetwork::parse("10.0.0.0/8");
  ASSERT_TRUE(subnet);
  EXPECT_EQ(fmt::format("{}", *subnet), "10.0.0.0/8");
  // The text is 10 characters long, so a width of 12 adds two spaces; the formatter must pass the
  // width on to the string formatter.
  EXPECT_EQ(fmt::format("[{:>12}]", *subnet), "[  10.0.0.0/8]");
  EXPECT_EQ(fmt::format("[{:<12}]", *subnet), "[10.0.0.0/8  ]");
  EXPECT_EQ(fmt::format("{} {}", RoutePriority::LowPriority, RoutePriority::HighPriority),
            "LowPriority HighPriority");
}

}  // namespace
}  // namespace netutils
