/*
 * Checks the range set through the prefixes it lists, since the ranges themselves are private.
 * Tables of networks are added or removed and the listing is compared as text, in address order.
 * Where the full listing would be long, its size and properties are checked instead.
 */
#include "netutils/src/route_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netutils {
namespace {

// Expects a valid literal; a text that parse refuses would be dereferenced as an empty optional.
IpNetwork net(const char* text) { return *IpNetwork::parse(text); }

std::vector<std::string> texts(const RouteSet& set) {
  std::vector<std::string> out;
  for (const auto& n : set.prefixes()) out.push_back(n.to_string());
  return out;
}

TEST(RouteSet, AddMergesNestedAndAdjacentNetworks) {
  const struct {
    std::vector<const char*> added;
    std::vector<std::string> listed;
  } cases[] = {
      {{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0/24"}},
      {{"10.0.0.128/25", "10.0.0.0/25"}, {"10.0.0.0/24"}},
      {{"10.0.0.0/8", "10.1.2.3/32"}, {"10.0.0.0/8"}},
      {{"10.1.2.3/32", "10.0.0.0/8"}, {"10.0.0.0/8"}},
      {{"10.1.2.3/16"}, {"10.1.0.0/16"}},  // host bits ignored
      {{"10.0.0.1/32", "10.0.0.2/32"}, {"10.0.0.1/32", "10.0.0.2/32"}},  // not one aligned block
      {{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.0/32"}, {"10.0.0.0/30"}},
      {{"0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {"255.255.255.254/31"}},
      {{"100.64.0.0/10", "192.168.10.0/24", "224.0.0.0/4"},
       {"100.64.0.0/10", "192.168.10.0/24", "224.0.0.0/4"}},
      {{"fd00::/9", "fd80::/9"}, {}},  // other family: ignored
  };
  for (const auto& c : cases) {
    // The default family is IPv4, which is why the fd00::/9 case leaves the set empty.
    RouteSet set;
    for (const char* a : c.added) set.add(net(a));
    EXPECT_EQ(texts(set), c.listed) << c.added.front();
  }
}

// Each length from 1 to 32 contributes the one block that differs from the removed address in
// exactly its last prefix bit, so 32 prefixes are left.
TEST(RouteSet, FullMinusOneAddressIsOnePrefixPerLength) {
  RouteSet set = RouteSet::full(common::IpFamily::kV4);
  set.remove(net("10.254.254.254/32"));
  const auto prefixes = set.prefixes();
  ASSERT_EQ(prefixes.size(), 32u);
  // Indexed by prefix length, so 33 slots are needed and slot 0 stays unused. With 32 prefixes in
  // total, seeing all the lengths 1 to 32 means that none repeats.
  std::vector<bool> seen(33, false);
  for (const auto& p : prefixes) {
    seen[p.prefix()] = true;
    // Host bits must be clear, as each prefix is an aligned block.
    EXPECT_EQ(p.address(), p.address().masked(p.prefix())) << p.to_string();
    EXPECT_NE(p.address().masked(p.prefix()),
              common::IpAddress::parse("10.254.254.254")->masked(p.prefix()))
        << p.to_string() << " covers the removed address";
  }
  for (int len = 1; len <= 32; ++len) EXPECT_TRUE(seen[size_t(len)]) << len;
  EXPECT_EQ(prefixes.front().to_string(), "0.0.0.0/5");
  EXPECT_EQ(prefixes.back().to_string(), "128.0.0.0/1");
  // Adding it back gives the whole space again.
  set.add(net("10.254.254.254/32"));
  // The address touches the ranges on both sides, so adding it must join all three into one.
  EXPECT_EQ(texts(set), std::vector<std::string>{"0.0.0.0/0"});
}

TEST(RouteSet, RemoveSplitsWhatRemains) {
  const struct {
    const char* start;
    std::vector<const char*> removed;
    std::vector<std::string> listed;
  } cases[] = {
      {"10.0.0.0/24", {"10.0.0.0/25"}, {"10.0.0.128/25"}},
      {"10.0.0.0/24", {"10.0.0.0/8"}, {}},
      {"10.0.0.0/24", {"10.0.1.0/24"}, {"10.0.0.0/24"}},
      {"10.0.0.0/30", {"10.0.0.1/32", "10.0.0.2/32"}, {"10.0.0.0/32", "10.0.0.3/32"}},
      {"0.0.0.0/0", {"0.0.0.0/1"}, {"128.0.0.0/1"}},
      {"0.0.0.0/0", {"0.0.0.0/0"}, {}},
      {"0.0.0.0/0", {"255.255.255.255/32", "0.0.0.0/32"}, {}},  // checked by size below
  };
  for (const auto& c : cases) {
    RouteSet set;
    set.add(net(c.start));
    for (const char* r : c.removed) set.remove(net(r));
    if (std::string(c.start) == "0.0.0.0/0" && c.removed.size() == 2) {
      EXPECT_EQ(set.prefixes().size(), 62u);
      continue;
    }
    EXPECT_EQ(texts(set), c.listed) << c.start;
  }
}

TEST(RouteSet, Ipv6FullMinusExclusions) {
  RouteSet set = RouteSet::full(common::IpFamily::kV6);
  EXPECT_EQ(texts(set), std::vector<std::string>{"::/0"});
  set.remove(net("2001:db8::1/128"));
  const auto prefixes = set.prefixes();
  EXPECT_EQ(prefixes.size(), 128u);
  // The two halves cover the whole family, so removing them must also clear the pieces left around
  // the address taken out before.
  set.remove(net("::/1"));
  set.remove(net("8000::/1"));
  EXPECT_TRUE(set.empty());
  set.add(net("fd00::/8"));
  set.add(net("fe00::/8"));
  // These two are adjacent and form one range, yet fd00:: is not aligned for a /7, so two prefixes
  // are listed.
  EXPECT_EQ(texts(set), (std::vector<std::string>{"fd00::/8", "fe00::/8"}));
  set.add(net("fc00::/8"));
  // With fc00::/8 added the range starts on a /7 boundary, and fc and fd pair up while fe stays
  // alone.
  EXPECT_EQ(texts(set), (std::vector<std::string>{"fc00::/7", "fe00::/8"}));
}

}  // namespace
}  // namespace netutils
