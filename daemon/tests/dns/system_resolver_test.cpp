/*
 * Checks how resolv.conf text is parsed, then runs whole lookups against name servers on loopback.
 * The fixture points the settings at a resolv.conf and a hosts file in its own temporary folder.
 * Lookups within a test share pins, cache, fake clock and log sink, so later steps build on
 * earlier ones. Zone is the table a test server answers from. A test sets up its configuration or
 * fallback servers before it resolves, because with neither no resolver can be created.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/clock.h"
#include "common/log.h"
#include "common/random.h"
#include "common/testing/testing.h"
#include "daemon/src/dns/system_dns_fallback.h"
#include "daemon/src/dns/system_resolver.h"
#include "daemon/tests/dns/dns_test_servers.h"

namespace wendral::dns {
namespace {

using common::Seconds;
using common::testing::write_text;
using testing::DnsTestServer;

TEST(ResolvConf, ParsesLikeTheCLibrary) {
  auto conf = parse_resolv_conf(
      "# comment\n"
      "domain old.example\n"
      "search corp.example  lab.example ; trailing comment\n"
      "nameserver 192.0.2.53\n"
      "nameserver not-an-address\n"
      "nameserver 2001:db8::53\n"
      "nameserver 192.0.2.54\n"
      "nameserver 192.0.2.55\n"  // a fourth usable one is ignored
      "options ndots:2 timeout:1 attempts:9 rotate use-vc\n"
      "unknown directive\n",
      5353);
  ASSERT_TRUE(conf) << conf.error().message;
  ASSERT_EQ(conf->name_servers.size(), 3u);
  EXPECT_EQ(conf->name_servers[0].address.to_string(), "192.0.2.53");
  EXPECT_EQ(conf->name_servers[1].address.to_string(), "2001:db8::53");
  // The port is the second argument of the call, as the text names none.
  EXPECT_EQ(conf->name_servers[2].port, 5353);
  // The search line replaces the earlier domain line, so old.example is absent, and the text after
  // the semicolon is dropped.
  EXPECT_EQ(conf->search, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(conf->ndots, 2u);
  EXPECT_EQ(conf->timeout, Seconds(1));
  EXPECT_EQ(conf->attempts, 5u);  // capped
  EXPECT_TRUE(conf->use_tcp);

  // A search list alone is not enough: without a name server the parse fails instead of giving an
  // empty list.
  EXPECT_FALSE(parse_resolv_conf("search x.example\n", 53));
  EXPECT_FALSE(parse_resolv_conf("", 53));
}

// A name server answering from a table; unknown names get NXDOMAIN.
struct Zone {
  std::map<std::string, std::vector<DnsRecord>> a;
  std::map<std::string, std::vector<DnsRecord>> aaaa;
  bool truncate_udp = false;

  // The query must carry a question. Any type other than A is looked up in the aaaa table.
  std::optional<DnsReply> operator()(const DnsReply& q, bool tcp) const {
    const auto& table = q.questions[0].record_type == record_type::kA ? a : aaaa;
    auto it = table.find(q.questions[0].name);
    DnsReply r = testing::reply_to(q, it == table.end() ? std::vector<DnsRecord>{} : it->second);
    const auto& n = q.questions[0].name;
    // The low four flag bits are the response code. Clearing them turns NXDOMAIN into success
    // without answers when the name exists under the other type, as for an IPv4 query about
    // six.example.
    if (it == table.end() && (a.contains(n) || aaaa.contains(n))) r.flags &= uint16_t(~0x000f);
    // The answers go as well as the flag being set, so an address in the result can only have come
    // over TCP.
    if (truncate_udp && !tcp) {
      r.answers.clear();
      r.flags |= flag::kTruncated;
    }
    return r;
  }
};

class SystemResolveTest : public ::testing::Test {
 protected:
  SystemResolveTest() {
    settings.resolv_conf_path = (dir / "resolv.conf").string();
    settings.hosts_path = (dir / "hosts").string();
    settings.fallback_name_servers.clear();  // nothing may reach a public server
  }

  // The single attempt matters to tests that count queries, since a repeated one would raise the
  // count. The port goes into the settings because resolv.conf has no place for it.
  void use_server(const DnsTestServer& server, const std::string& extra = "") {
    write_text(dir / "resolv.conf", extra + "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
    settings.name_server_port = server.port();
  }

  std::vector<Ipv4> resolve(const std::string& host) {
    return system_resolve(host, pins, cache, ctx);
  }

  common::testing::TempDir dir;
  ResolverSettings settings;
  common::FakeClock clock;
  common::DeterministicRandom random{5};
  // Members are initialised in declaration order, so settings, clock and random must stay above
  // ctx, and sink above scoped.
  ResolverContext ctx{settings, clock, random};
  AddressPins pins = initial_address_pins();
  DnsCache cache;
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{sink};
};

TEST_F(SystemResolveTest, QueriesTheServerWithSearchDomainsAndCachesAllRecords) {
  Zone zone;
  zone.a["vpn.corp.example"] = {
      {"vpn.corp.example", record_type::kCname, kClassIn, 300, {0}},
      DnsRecord::a("edge.corp.example", 120, Ipv4({192, 0, 2, 20})),
      DnsRecord::a("edge.corp.example", 120, Ipv4({192, 0, 2, 21})),
  };
  DnsTestServer server(zone);
  use_server(server, "search corp.example\n");

  EXPECT_EQ(resolve("vpn"), (std::vector<Ipv4>{Ipv4({192, 0, 2, 20}), Ipv4({192, 0, 2, 21})}));
  EXPECT_EQ(server.names(), std::vector<std::string>{"vpn.corp.example"});
  // The key is the name the caller asked for, not the expanded vpn.corp.example that went to the
  // server.
  ASSERT_TRUE(cache.contains("vpn"));
  // The CNAME is stored beside the two addresses although the caller never sees it, and its TTL
  // counts towards freshness.
  EXPECT_EQ(cache.at("vpn").reply.answers.size(), 3u);
  EXPECT_TRUE(cache.at("vpn").reply.raw.empty());
  EXPECT_TRUE(sink->contains("IP addresses for vpn: [192.0.2.20, 192.0.2.21]"));

  // Fresh entry with addresses: answered from the cache.
  sink->clear();
  EXPECT_EQ(resolve("vpn").size(), 2u);
  EXPECT_EQ(server.udp_queries(), 1);
  EXPECT_TRUE(sink->contains("System DNS cache hit for 'vpn': [192.0.2.20, 192.0.2.21]"));

  // Stale after the shortest TTL (120 s): looked up again.
  clock.advance(Seconds(120));
  // The lowest TTL is min(300, 120, 120) = 120, and an entry aged exactly 120 s is already stale.
  EXPECT_EQ(resolve("vpn").size(), 2u);
  EXPECT_EQ(server.udp_queries(), 2);
}

TEST_F(SystemResolveTest, DottedNamesAreTriedAsTheyAreBeforeTheSearchList) {
  Zone zone;
  zone.a["db.lab.corp.example"] = {DnsRecord::a("db.lab.corp.example", 60, Ipv4({192, 0, 2, 40}))};
  DnsTestServer server(zone);
  use_server(server, "search corp.example\n");
  // With no ndots option one dot is enough for the name to be tried unchanged first; the undotted
  // "vpn" above went straight to its search domain.
  EXPECT_EQ(resolve("db.lab"), std::vector<Ipv4>{Ipv4({192, 0, 2, 40})});
  // IPv4 first at every candidate; a missing name moves on to the next one.
  EXPECT_EQ(server.names(), (std::vector<std::string>{"db.lab", "db.lab.corp.example"}));
}

TEST_F(SystemResolveTest, TruncatedUdpReplyIsRetriedOverTcp) {
  Zone zone;
  zone.a["big.example"] = {DnsRecord::a("big.example", 60, Ipv4({192, 0, 2, 30}))};
  zone.truncate_udp = true;
  DnsTestServer server(zone);
  use_server(server);
  EXPECT_EQ(resolve("big.example"), std::vector<Ipv4>{Ipv4({192, 0, 2, 30})});
  EXPECT_EQ(server.udp_queries(), 1);
  EXPECT_EQ(server.tcp_queries(), 1);
}

TEST_F(SystemResolveTest, HostsFileAnswersFirstAndIpv6OnlyGivesNothing) {
  Zone zone;
  zone.aaaa["six.example"] = {
      DnsRecord::aaaa("six.example", 60, asio::ip::make_address_v6("2001:db8::6"))};
  DnsTestServer server(zone);
  use_server(server);
  write_text(dir / "hosts",
             "127.0.0.1 localhost\n"
             "192.0.2.5  Fixed.Example fixed # comment\n"
             "2001:db8::5 fixed.example\n");

  // Host names match without regard to case, and each name on the line counts. The IPv6 line for
  // the same name adds nothing to the IPv4 result.
  EXPECT_EQ(resolve("fixed.example"), std::vector<Ipv4>{Ipv4({192, 0, 2, 5})});
  EXPECT_EQ(resolve("fixed"), std::vector<Ipv4>{Ipv4({192, 0, 2, 5})});
  EXPECT_EQ(server.udp_queries(), 0);

  // The lookup itself finds an AAAA record, but the result holds IPv4 addresses only, so it is
  // empty and nothing is cached.
  EXPECT_TRUE(resolve("six.example").empty());
  EXPECT_FALSE(cache.contains("six.example"));
  EXPECT_TRUE(sink->contains("IP addresses for six.example: []"));
  // The same name appears twice because the IPv4 query brings no answers and an IPv6 query
  // follows.
  EXPECT_EQ(server.names(), (std::vector<std::string>{"six.example", "six.example"}));
}

TEST_F(SystemResolveTest, CachedEntryWithoutAddressesIsNotAHit) {
  Zone zone;
  zone.a["cname.example"] = {DnsRecord::a("cname.example", 60, Ipv4({192, 0, 2, 50}))};
  DnsTestServer server(zone);
  use_server(server);
  DnsReply only_other;
  only_other.answers = {{"cname.example", record_type::kCname, kClassIn, 600, {0}},
                        DnsRecord::aaaa("cname.example", 600, asio::ip::make_address_v6("::1"))};
  cache_store(cache, "cname.example", only_other, clock.wall_now());
  DnsReply zero;
  zero.answers = {DnsRecord::a("z", 0, Ipv4({192, 0, 2, 99}))};
  cache_store(cache, "zero.example", zero, clock.wall_now());

  // The stored entry is fresh for 600 s but holds no A record, so the server is asked all the
  // same.
  EXPECT_EQ(resolve("cname.example"), std::vector<Ipv4>{Ipv4({192, 0, 2, 50})});
  EXPECT_TRUE(resolve("zero.example").empty());  // TTL 0 is never a hit; the server has no name
  EXPECT_EQ(server.udp_queries(), 3);            // cname A, zero A, zero AAAA
}

TEST_F(SystemResolveTest, MissingConfigurationFallsBackToTheBuiltInServers) {
  Zone zone;
  zone.a["vpn.example.com"] = {DnsRecord::a("vpn.example.com", 60, Ipv4({192, 0, 2, 60}))};
  DnsTestServer server(zone);
  // No resolv.conf is written here. The fallback entry carries its own port, so name_server_port
  // stays untouched.
  settings.fallback_name_servers = {{asio::ip::address(Ipv4::loopback()), server.port()}};

  EXPECT_EQ(resolve("vpn.example.com"), std::vector<Ipv4>{Ipv4({192, 0, 2, 60})});
  EXPECT_TRUE(sink->contains("Could not read system DNS config, using default: cannot open " +
                             settings.resolv_conf_path));
}

TEST_F(SystemResolveTest, FailuresGiveAnEmptyListAndTheirLogLines) {
  write_text(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n");
  // The configuration is valid but nothing listens on the port, so the lookup fails rather than
  // the parsing.
  settings.name_server_port = testing::closed_port();
  EXPECT_TRUE(resolve("down.example").empty());
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, common::log::Level::Error);
  // Only the start of the message is compared, as the rest depends on the error reported.
  EXPECT_EQ(lines[0].message.rfind("System DNS lookup failed for 'down.example': ", 0), 0u);
  EXPECT_EQ(lines[1].message, "IP addresses for down.example: []");
  EXPECT_TRUE(cache.empty());

  sink->clear();
  write_text(dir / "resolv.conf", "# nothing\n");
  // The file can be read but names no server, which leads to the fallback list just as a missing
  // file does; that list is empty here.
  EXPECT_TRUE(resolve("down.example").empty());
  EXPECT_TRUE(sink->contains("Could not read system DNS config, using default: "));
  EXPECT_TRUE(sink->contains("Could not create DNS resolver: no fallback name server configured"));
  EXPECT_TRUE(sink->contains("IP addresses for down.example: []"));
}

TEST_F(SystemResolveTest, FallbackDoesNothingWithDohSwitchedOff) {
  NameResolutionState state;
  state.use_dns_over_https = false;
  // The switch is checked before any work: no log line appears, and the pin table still has its
  // one entry.
  EXPECT_FALSE(network::fallback_to_system_dns(state, "localhost", "IP change check", ctx));
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_EQ(state.address_pins.size(), 1u);
}

}  // namespace
}  // namespace wendral::dns
