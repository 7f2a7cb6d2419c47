/*
 * Tests the table that maps address ranges to values, and the parsing of "address/prefix" text.
 * Each test builds its own small table, so none depends on another. The cases cover longest-prefix
 * lookup, the separation of IPv4 and IPv6, replacement, removal and the order of listing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pq_glenwick/src/device/allowed_ips.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::device {
namespace {

using test_values::ip;

TEST(AllowedIps, FindsTheRangeWithHostBitsCleared) {
  AllowedIps<std::string> table;
  // insert returns the value it displaced, so nullopt means the range is new.
  EXPECT_EQ(table.insert(ip("192.168.1.77"), 24, "lan"), std::nullopt);
  ASSERT_NE(table.find(ip("192.168.1.200")), nullptr);
  EXPECT_EQ(*table.find(ip("192.168.1.200")), "lan");
  EXPECT_EQ(table.find(ip("192.168.2.1")), nullptr);
  // Stored as 192.168.1.0/24.
  ASSERT_EQ(table.entries().size(), 1u);
  EXPECT_EQ(table.entries()[0].range.to_string(), "192.168.1.0/24");
  // The same range again replaces the value and hands back the first one.
  EXPECT_EQ(table.insert(ip("192.168.1.1"), 24, "other"), std::optional<std::string>("lan"));
  EXPECT_EQ(*table.find(ip("192.168.1.200")), "other");
  EXPECT_EQ(table.size(), 1u);
}

TEST(AllowedIps, MostSpecificRangeWins) {
  AllowedIps<int> table;
  (void)table.insert(ip("0.0.0.0"), 0, 0);
  (void)table.insert(ip("10.0.0.0"), 8, 8);
  (void)table.insert(ip("10.1.0.0"), 16, 16);
  (void)table.insert(ip("10.1.2.0"), 24, 24);
  (void)table.insert(ip("10.1.2.3"), 32, 32);
  (void)table.insert(ip("2001:db8::"), 32, 132);
  (void)table.insert(ip("2001:db8::1"), 128, 228);
  const std::vector<std::pair<const char*, int>> cases = {
      {"10.1.2.3", 32},  {"10.1.2.4", 24},     {"10.1.3.1", 16},          {"10.2.0.0", 8},
      {"11.0.0.0", 0},   {"255.255.255.255", 0}, {"2001:db8::1", 228},   {"2001:db8::2", 132},
      {"2001:db9::", -1}, {"::", -1},
  };
  for (const auto& [addr, expected] : cases) {
    const int* v = table.find(ip(addr));
    EXPECT_EQ(v ? *v : -1, expected) << addr;
  }
}

TEST(AllowedIps, FamiliesNeverMatchEachOther) {
  AllowedIps<int> table;
  (void)table.insert(ip("0.0.0.0"), 0, 4);
  EXPECT_EQ(table.find(ip("::")), nullptr);
  // An IPv4-mapped address is still an IPv6 one, so the IPv4 catch-all must not take it.
  EXPECT_EQ(table.find(ip("::ffff:10.0.0.1")), nullptr);
  (void)table.insert(ip("::"), 0, 6);
  EXPECT_EQ(*table.find(ip("10.0.0.1")), 4);
  EXPECT_EQ(*table.find(ip("fe80::1")), 6);
}

// The lengths sit around bit 64, the middle of the address. Groups 2 and 3 differ only in the 64th
// bit, so /63 covers both, while 4 falls outside. 8000 has the 65th bit set and 7fff doesn't, so
// only the first reaches /65.
TEST(AllowedIps, ZeroAndFullPrefixesOnV6Boundaries) {
  AllowedIps<int> table;
  (void)table.insert(ip("2001:db8:1:2:ffff::"), 64, 64);
  (void)table.insert(ip("2001:db8:1:2:8000::"), 65, 65);
  (void)table.insert(ip("2001:db8:1:2::"), 63, 63);
  EXPECT_EQ(*table.find(ip("2001:db8:1:2:8000::1")), 65);
  EXPECT_EQ(*table.find(ip("2001:db8:1:2:7fff::1")), 64);
  EXPECT_EQ(*table.find(ip("2001:db8:1:3::1")), 63);
  EXPECT_EQ(table.find(ip("2001:db8:1:4::1")), nullptr);
}

struct FakePeer {
  std::string name;
};

TEST(AllowedIps, RemovesByPeerIdentityNotByContents) {
  auto a = std::make_shared<FakePeer>(FakePeer{"same"});
  auto b = std::make_shared<FakePeer>(FakePeer{"same"});  // equal contents, another record
  AllowedIps<std::shared_ptr<FakePeer>> table;
  (void)table.insert(ip("10.0.0.0"), 24, a);
  (void)table.insert(ip("10.0.1.0"), 24, b);
  (void)table.insert(ip("fd00::"), 8, a);
  // b takes over a range that a had: the range now belongs to b only.
  const auto previous = table.insert(ip("10.0.0.9"), 24, b);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->get(), a.get());

  // Builds a predicate that compares pointers, so two peers with equal contents stay distinct.
  const auto is = [](const std::shared_ptr<FakePeer>& p) {
    return [p](const std::shared_ptr<FakePeer>& v) { return v.get() == p.get(); };
  };
  table.remove(is(a));
  EXPECT_EQ(table.find(ip("fd00::1")), nullptr);
  ASSERT_NE(table.find(ip("10.0.0.1")), nullptr);  // moved to b, so it stays
  EXPECT_EQ(table.find(ip("10.0.0.1"))->get(), b.get());
  EXPECT_EQ(table.find(ip("10.0.1.1"))->get(), b.get());
  table.remove(is(b));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.size(), 0u);

  // One range at a time: only when it is there and still the peer's.
  (void)table.insert(ip("10.0.0.0"), 24, a);
  (void)table.insert(ip("10.0.0.0"), 16, b);
  // The /24 is there but belongs to a, so b's predicate must not remove it.
  EXPECT_FALSE(table.remove_range(ip("10.0.0.7"), 24, is(b)));
  // No /25 is stored: the prefix length must match exactly, and a's covering /24 doesn't count.
  EXPECT_FALSE(table.remove_range(ip("10.0.0.7"), 25, is(a)));
  EXPECT_TRUE(table.remove_range(ip("10.0.0.7"), 24, is(a)));  // host bits cleared
  // With the /24 gone, the lookup falls back to b's /16.
  EXPECT_EQ(table.find(ip("10.0.0.1"))->get(), b.get());
  EXPECT_TRUE(table.remove_range(ip("10.0.0.0"), 16, is(b)));
  EXPECT_TRUE(table.empty());
}

TEST(AllowedIps, ValueLessTableForAPeersOwnRanges) {
  AllowedIps<> own;
  (void)own.insert(ip("10.7.0.0"), 16);
  (void)own.insert(ip("fd00::5"), 128);
  EXPECT_TRUE(own.contains(ip("10.7.200.1")));
  EXPECT_FALSE(own.contains(ip("10.8.0.1")));
  EXPECT_TRUE(own.contains(ip("fd00::5")));
  EXPECT_FALSE(own.contains(ip("fd00::6")));
  // Even without values the result tells a repeat from a new range: a NoValue rather than nullopt.
  EXPECT_EQ(own.insert(ip("10.7.1.1"), 16), std::optional<NoValue>(NoValue{}));
  EXPECT_EQ(AllowedIps<>::debug_text(), "AllowedIP list");
}

TEST(AllowedIps, ListsRangesInAddressOrder) {
  AllowedIps<int> table;
  (void)table.insert(ip("fd00::"), 8, 1);
  (void)table.insert(ip("10.0.0.0"), 8, 2);
  (void)table.insert(ip("10.0.0.0"), 16, 3);
  (void)table.insert(ip("1.2.3.4"), 32, 4);
  std::vector<std::string> texts;
  for (const auto& e : table.entries()) texts.push_back(e.range.to_string() + "=" + std::to_string(*e.value));
  // Insertion order doesn't matter: IPv4 comes before IPv6, lower addresses come first, and of two
  // ranges at one address the shorter prefix leads.
  EXPECT_EQ(texts, (std::vector<std::string>{"1.2.3.4/32=4", "10.0.0.0/8=2", "10.0.0.0/16=3", "fd00::/8=1"}));
}

TEST(AllowedIp, ParsesTheTextFormOrRefusesIt) {
  const auto v4 = AllowedIp::parse("10.1.2.3/8");
  ASSERT_TRUE(v4.has_value());
  // Parsing keeps the host bits, unlike an insert into the table.
  EXPECT_EQ(v4->addr, ip("10.1.2.3"));
  EXPECT_EQ(v4->cidr, 8);
  EXPECT_EQ(AllowedIp::parse("::/0")->to_string(), "::/0");
  EXPECT_EQ(AllowedIp::parse("2001:DB8::/128")->to_string(), "2001:db8::/128");
  // Prefixes past the family's width, missing or doubled slashes, signs, incomplete addresses and
  // a number too large for 32 bits must all fail with the same message.
  for (const std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/8/8", "10.0.0.0/",
                                "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0/8", "host/8", "/8",
                                "10.0.0.0/999999999999"}) {
    const auto r = AllowedIp::parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "Invalid IP format") << bad;
  }
}

}  // namespace
}  // namespace glenwick::device
