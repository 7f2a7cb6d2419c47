#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/src/dns/name_cache.h"

namespace wendral::dns {
namespace {

using common::Seconds;

constexpr common::WallTime kT0 = Seconds(1'700'000'000);

DnsReply reply_with(std::vector<uint32_t> ttls) {
  DnsReply r;
  uint8_t n = 1;
  for (uint32_t ttl : ttls) r.answers.push_back(DnsRecord::a("h", ttl, Ipv4({192, 0, 2, n++})));
  return r;
}

TEST(DnsCacheEntry, IsFreshUntilItsShortestAnswerTtl) {
  struct Case {
    std::vector<uint32_t> ttls;
    int64_t age_s;
    bool fresh;
  };
  const Case cases[] = {
      {{60, 30}, 0, true},   {{60, 30}, 29, true},  {{60, 30}, 30, false},
      {{0}, 0, false},       {{0, 500}, 0, false},  {{4'294'967'295u}, 1'000'000'000, true},
      {{}, 299, true},       {{}, 300, false},  // an empty reply lives 300 s only
  };
  for (const auto& c : cases) {
    const DnsCacheEntry e{kT0, reply_with(c.ttls)};
    EXPECT_EQ(e.is_fresh(kT0 + Seconds(c.age_s)), c.fresh)
        << fmt::format("ttls={} age={}", fmt::join(c.ttls, ","), c.age_s);
  }
  // A CNAME's TTL counts like any other answer's.
  DnsCacheEntry chain{kT0, reply_with({600})};
  chain.reply.answers.push_back({"h", record_type::kCname, kClassIn, 10, {0}});
  EXPECT_FALSE(chain.is_fresh(kT0 + Seconds(10)));
}

TEST(DnsCache, EvictsTheShortestTtlAtOneHundredAndOne) {
  DnsCache cache;
  for (int i = 0; i < 100; ++i) {
    cache_store(cache, fmt::format("host{:03d}", i), reply_with({uint32_t(1000 + i)}), kT0);
  }
  ASSERT_EQ(cache.size(), 100u);
  // Replacing an entry does not grow the cache, and eviction then removes nothing.
  cache_store(cache, "host050", reply_with({5000}), kT0 + Seconds(1));
  EXPECT_EQ(cache.size(), 100u);

  // The newcomer has the lowest TTL: it goes at once, however recent.
  cache_store(cache, "new", reply_with({7}), kT0 + Seconds(2));
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_FALSE(cache.contains("new"));

  // Otherwise the oldest-looking entry does not matter, only the TTL: host000 (1000) goes.
  cache_store(cache, "zzz", reply_with({1500}), kT0);
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_FALSE(cache.contains("host000"));
  EXPECT_TRUE(cache.contains("zzz"));
}

TEST(DnsCache, EvictsEntriesWithoutAnswersOnlyWhenNoOtherIsLeft) {
  // Entries without answers rank above every TTL: one with answers goes first.
  DnsCache cache;
  for (int i = 0; i < 100; ++i) cache_store(cache, fmt::format("e{:03d}", i), DnsReply{}, kT0);
  cache_store(cache, "with-answers", reply_with({3600}), kT0);
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_FALSE(cache.contains("with-answers"));
  EXPECT_TRUE(cache.contains("e000"));

  // Only entries without answers: the first in key order goes.
  cache_store(cache, "e100", DnsReply{}, kT0);
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_FALSE(cache.contains("e000"));
  EXPECT_TRUE(cache.contains("e100"));

  // Equal TTLs: the first in key order goes.
  DnsCache ties;
  for (int i = 0; i < 101; ++i) cache_store(ties, fmt::format("t{:03d}", i), reply_with({60}), kT0);
  EXPECT_EQ(ties.size(), 100u);
  EXPECT_FALSE(ties.contains("t000"));
}

TEST(AddressPins, LiteralsAndPinsAnswerWithoutDns) {
  AddressPins pins = initial_address_pins();
  pins["vpn.example.com"] = {Ipv4({192, 0, 2, 1}), Ipv4({192, 0, 2, 2})};

  EXPECT_EQ(pin_lookup("192.0.2.7", pins), std::vector<Ipv4>{Ipv4({192, 0, 2, 7})});
  EXPECT_EQ(pin_lookup("localhost", pins), std::vector<Ipv4>{Ipv4::loopback()});
  EXPECT_EQ(pin_lookup("vpn.example.com", pins)->size(), 2u);
  EXPECT_FALSE(pin_lookup("VPN.example.com", pins));  // byte-for-byte keys
  EXPECT_FALSE(pin_lookup("other.example", pins));
}

TEST(AddressPins, AcceptsOnlyStrictDottedDecimal) {
  for (const char* ok : {"0.0.0.0", "192.0.2.7", "255.255.255.255"}) {
    EXPECT_TRUE(parse_ipv4_literal(ok)) << ok;
  }
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", " 1.2.3.4", "1.2.3.4 ",
                          "0x7f.0.0.1", "1.2.3.", "", "1..2.3"}) {
    EXPECT_FALSE(parse_ipv4_literal(bad)) << bad;
  }
  EXPECT_EQ(format_address_list({}), "[]");
  EXPECT_EQ(format_address_list({Ipv4({192, 0, 2, 1}), Ipv4({192, 0, 2, 7})}),
            "[192.0.2.1, 192.0.2.7]");
}

TEST(DnsCache, Ipv4AnswersSkipOtherTypesInAnswerOrder) {
  DnsReply r;
  r.answers.push_back({"h", record_type::kCname, kClassIn, 60, {0}});
  r.answers.push_back(DnsRecord::a("h", 60, Ipv4({192, 0, 2, 9})));
  r.answers.push_back(DnsRecord::aaaa("h", 60, asio::ip::make_address_v6("2001:db8::1")));
  r.answers.push_back(DnsRecord::a("h", 60, Ipv4({192, 0, 2, 3})));
  EXPECT_EQ(ipv4_answers(r), (std::vector<Ipv4>{Ipv4({192, 0, 2, 9}), Ipv4({192, 0, 2, 3})}));
}

}  // namespace
}  // namespace wendral::dns
