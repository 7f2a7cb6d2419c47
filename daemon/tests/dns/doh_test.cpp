/*
 * Exercises the DNS-over-HTTPS client against loopback servers: single queries, the primary and
 * secondary pair behind the circuit breaker, and the fallback to plain system DNS. The fixture
 * points both DoH servers at a refusing port, and a test swaps in a live server where it wants an
 * answer. Request counters on the servers show whether a result came over the network or from pins
 * or the cache, and a fake clock ages cache entries without waiting. The last tests cover the text
 * encodings and the root certificate store on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/random.h"
#include "common/testing/testing.h"
#include "daemon/src/dns/builtin_roots.h"
#include "daemon/src/dns/doh.h"
#include "daemon/src/dns/root_store.h"
#include "daemon/src/dns/system_dns_fallback.h"
#include "daemon/src/dns/system_resolver.h"
#include "daemon/tests/dns/dns_test_servers.h"

namespace wendral::dns {
namespace {

using common::Seconds;
using testing::DnsTestServer;
using testing::DohResponse;
using testing::DohTestServer;
using testing::TestPki;

const Ipv4 kAnswer({192, 0, 2, 10});

// Answers every query with `addresses` (NXDOMAIN when empty).
DohTestServer::Handler answering(std::vector<Ipv4> addresses, uint32_t ttl = 300) {
  // Captures by copy, because the handler runs later on the server's thread, when the parameters
  // of this function are gone.
  return [addresses, ttl](const std::optional<DnsReply>& q) {
    if (!q) return DohResponse{400, "text/plain", {}, false};
    std::vector<DnsRecord> records;
    for (const auto& a : addresses) records.push_back(DnsRecord::a(q->questions[0].name, ttl, a));
    return DohResponse{200, "application/dns-message", encode_message(testing::reply_to(*q, records)),
                       false};
  };
}

// Shared setup, in which the member order matters: dir must exist before pki writes the CA file
// into it, and settings, clock and random before ctx, which is built from them. Tests change
// settings and the clock after ctx exists and rely on ctx seeing the change.
class DohTest : public ::testing::Test {
 protected:
  DohTest() {
    settings.extra_ca_file = (dir / "ca.pem").string();
    settings.doh_timeout = std::chrono::seconds(30);
    // Neither this file nor the hosts file exists until a test writes it, so the machine's own
    // name configuration has no part in the results.
    settings.resolv_conf_path = (dir / "resolv.conf").string();
    settings.hosts_path = (dir / "hosts").string();
    settings.fallback_name_servers.clear();
    // Nothing here may reach a public resolver.
    settings.primary_doh = dead_server();
    settings.secondary_doh = dead_server();
  }

  // The name is what the client sends as SNI and checks the certificate against; the connection
  // itself goes to the loopback address, so the name needs no lookup.
  static DohServer at(const DohTestServer& s, std::string name = "doh.test") {
    return {Ipv4::loopback(), s.port(), std::move(name)};
  }
  // A refused connection fails at once, so tests with dead servers do not wait for the 30 second
  // timeout.
  static DohServer dead_server() { return {Ipv4::loopback(), testing::closed_port(), "doh.test"}; }

  common::testing::TempDir dir;
  TestPki pki{dir / "ca.pem"};
  ResolverSettings settings;
  common::FakeClock clock;
  common::DeterministicRandom random{11};
  ResolverContext ctx{settings, clock, random};
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{sink};
};

TEST_F(DohTest, AnswersFromTheLoopbackServerAndServesTheCacheAfterwards) {
  DohTestServer server(pki.issue("doh.test"), answering({kAnswer}, 60));
  DnsCache cache;
  auto reply = doh_query(at(server), "vpn.example.com", cache, ctx);
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(ipv4_answers(*reply), std::vector<Ipv4>{kAnswer});
  EXPECT_FALSE(reply->raw.empty());
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(server.last_server_name(), "doh.test");
  // RFC 8484 GET with id 0, base64url without padding, percent-encoded.
  EXPECT_EQ(server.last_target(),
            "/dns-query?dns=" +
                percent_encode(base64url_encode(encode_query("vpn.example.com", record_type::kA, 0))));
  ASSERT_TRUE(cache.contains("vpn.example.com"));

  // The record's TTL is 60: at 59 seconds the entry still serves, and at exactly 60 it counts as
  // stale.
  clock.advance(Seconds(59));
  EXPECT_TRUE(doh_query(at(server), "vpn.example.com", cache, ctx));
  EXPECT_EQ(server.requests(), 1);  // fresh entry: no traffic
  clock.advance(Seconds(1));
  EXPECT_TRUE(doh_query(at(server), "vpn.example.com", cache, ctx));
  EXPECT_EQ(server.requests(), 2);  // stale entry replaced by a new query
}

TEST_F(DohTest, RefusesServersItCannotVerify) {
  struct Case {
    const char* what;
    const char* cert_name;
    bool trust_test_ca;
  };
  // Each case breaks one condition and keeps the other: a trusted CA with the wrong name, then the
  // right name with an issuer that is not trusted. So neither check can hide the lack of the
  // other.
  const Case cases[] = {
      {"certificate for another name", "other.test", true},
      {"certificate from an unknown CA", "doh.test", false},
  };
  for (const auto& c : cases) {
    sink->clear();
    settings.extra_ca_file = c.trust_test_ca ? (dir / "ca.pem").string() : "";
    DohTestServer server(pki.issue(c.cert_name), answering({kAnswer}));
    DnsCache cache;
    auto reply = doh_query(at(server), "vpn.example.com", cache, ctx);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error().exception_type, ExceptionType::DnsClientError) << c.what;
    // Searching from position 0 for a match at 0 is a prefix test; the rest of the message is left
    // open. Curl's code 60 means that the peer certificate could not be verified.
    EXPECT_EQ(reply.error().message.rfind("DNSClientError: Lookup failed: Curl { code: 60", 0), 0u)
        << reply.error().message;
    // The handshake fails before the HTTP request is sent, so the queried name never reaches the
    // server.
    EXPECT_EQ(server.requests(), 0) << c.what;
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(sink->contains(
        "Could not lookup, err=Exception { exception_type: DnsClientError, message: "
        "\"DNSClientError: Lookup failed: Curl { code: 60"))
        << c.what;
  }
}

TEST_F(DohTest, InvalidNameFailsWithoutTrafficOrLog) {
  DohTestServer server(pki.issue("doh.test"), answering({kAnswer}));
  DnsCache cache;
  // Holds several characters that a DNS name may not have; the message names the first one, the
  // space. The name is checked before a connection is made, so the working server sees nothing.
  auto reply = doh_query(at(server), "bad name/../x", cache, ctx);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().exception_type, ExceptionType::DnsClientError);
  EXPECT_EQ(reply.error().message,
            "DNSClientError: Invalid lookup name: character ' ' not allowed in a DNS name");
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(DohTest, SilentServerGivesServerTimeout) {
  // Replaces the fixture's 30 seconds, which this test would otherwise have to wait out in full.
  settings.doh_timeout = std::chrono::milliseconds(300);
  DohTestServer server(pki.issue("doh.test"),
                       [](const std::optional<DnsReply>&) { DohResponse r;
                         // The handshake succeeds and the request is read, so what runs out is the
                         // wait for the reply, not the connection attempt.
                         r.hang = true;
                         return r; });
  DnsCache cache;
  auto reply = doh_query(at(server), "vpn.example.com", cache, ctx);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), Exception(ExceptionType::ServerTimeout,
                                     "DNS server did not respond to query within timout period"));
  EXPECT_TRUE(sink->contains("Could not lookup, err=Exception { exception_type: ServerTimeout"));
}

TEST_F(DohTest, RejectsRepliesThatAreNotDnsAnswersToTheQuery) {
  struct Case {
    const char* what;
    DohTestServer::Handler handler;
    const char* detail;
  };
  const Case cases[] = {
      {"HTTP error", [](const auto&) { return DohResponse{500, "text/plain", {}, false}; },
       "HTTP status 500"},
      {"wrong media type",
       [](const auto&) { return DohResponse{200, "application/json", {'{', '}'}, false}; },
       "content type application/json"},
      {"garbage", [](const auto&) { return DohResponse{200, "application/dns-message", {1, 2, 3}, false}; },
       "malformed DNS reply"},
      {"another question",
       [](const std::optional<DnsReply>& q) {
         // The handler may dereference the query unchecked because doh_query sends a well-formed
         // one. Only the question's name is altered, so the reply parses and fails on the mismatch
         // alone.
         DnsReply other = *q;
         other.questions[0].name = "elsewhere.example";
         return DohResponse{200, "application/dns-message",
                            encode_message(testing::reply_to(other, {})), false};
       },
       "reply does not answer the query"},
  };
  for (const auto& c : cases) {
    DohTestServer server(pki.issue("doh.test"), c.handler);
    DnsCache cache;
    auto reply = doh_query(at(server), "vpn.example.com", cache, ctx);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_NE(reply.error().message.find(c.detail), std::string::npos) << reply.error().message;
    // A rejected reply must leave no entry, or the next lookup would be served from it without
    // asking a server.
    EXPECT_TRUE(cache.empty()) << c.what;
  }
}

// An NXDOMAIN reply has no record to take a TTL from, so a fixed 300 seconds applies: the lookup
// at 299 is served from the cache and the one at 300 asks again.
TEST_F(DohTest, EmptyReplyIsASuccessCachedForFiveMinutesOnly) {
  DohTestServer server(pki.issue("doh.test"), answering({}));
  DnsCache cache;
  ASSERT_TRUE(doh_query(at(server), "gone.example", cache, ctx));
  clock.advance(Seconds(299));
  ASSERT_TRUE(doh_query(at(server), "gone.example", cache, ctx));
  EXPECT_EQ(server.requests(), 1);
  clock.advance(Seconds(1));
  ASSERT_TRUE(doh_query(at(server), "gone.example", cache, ctx));
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(DohTest, PrimaryFailsThenTheSecondaryAnswers) {
  DohTestServer server(pki.issue("doh.test"), answering({kAnswer}));
  settings.secondary_doh = at(server);
  NameResolutionState state;
  // Two failures bring the breaker to one short of its limit. If the primary's failure counted by
  // itself, it would be the third and trip the breaker; the secondary's success must instead bring
  // the count to 0.
  state.doh_circuit_breaker.record_failure(clock.wall_now());
  state.doh_circuit_breaker.record_failure(clock.wall_now());

  auto reply = doh_resolve(state, "vpn.example.com", ctx);
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(ipv4_answers(*reply), std::vector<Ipv4>{kAnswer});
  EXPECT_EQ(sink->count("Primary DoH server failed for 'vpn.example.com', trying secondary "
                        "(Cloudflare)"),
            1u);
  const auto lines = sink->lines();
  // Picks the first warning, so lines of other levels may come before it. The check against end()
  // has to stay ahead of the dereferences.
  const auto warn = std::find_if(lines.begin(), lines.end(),
                                 [](const auto& l) { return l.level == common::log::Level::Warn; });
  ASSERT_NE(warn, lines.end());
  EXPECT_EQ(warn->message,
            "Primary DoH server failed for 'vpn.example.com', trying secondary (Cloudflare)");
  EXPECT_EQ(warn->target, "quillfern_libwendral::dns");
  EXPECT_EQ(state.doh_circuit_breaker.consecutive_failures(), 0u);
  EXPECT_TRUE(state.dns_cache.contains("vpn.example.com"));
}

TEST_F(DohTest, BothFailingTripsTheBreakerAndTheSystemResolverAnswers) {
  const Ipv4 system_answer({198, 51, 100, 7});
  // The handler refers to system_answer from the server's thread, so that variable must be
  // declared before the server and thus outlive it.
  DnsTestServer dns([&](const DnsReply& q, bool) {
    return testing::reply_to(q, {DnsRecord::a(q.questions[0].name, 60, system_answer)});
  });
  common::testing::write_text(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:2\n");
  // resolv.conf gives an address but no port, so the test server's port is passed through the
  // settings.
  settings.name_server_port = dns.port();
  NameResolutionState state;

  for (int i = 1; i <= 3; ++i) {
    auto reply = doh_resolve(state, "vpn.example.com", ctx);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().exception_type, ExceptionType::DnsClientError);
    // Curl's code 7 is a failed connection. The inner exception's debug text is embedded in the
    // outer message, hence the prefix repeated inside the quotes.
    EXPECT_EQ(reply.error().message.rfind(
                  "DNSClientError: Invalid lookup: Exception { exception_type: DnsClientError, "
                  "message: \"DNSClientError: Lookup failed: Curl { code: 7",
                  0),
              0u)
        << reply.error().message;
    // Both servers fail in each round, yet the count rises by one: a failure is a whole lookup,
    // not a single server.
    EXPECT_EQ(state.doh_circuit_breaker.consecutive_failures(), uint32_t(i));
  }
  EXPECT_TRUE(sink->contains(
      "DoH circuit breaker tripped after 3 consecutive failures, skipping DoH for 300 seconds"));

  // Open: refused at once, nothing counted, nothing queried.
  sink->clear();
  auto refused = doh_resolve(state, "vpn.example.com", ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "DoH circuit breaker is open, skipping DoH lookup");
  EXPECT_TRUE(sink->lines().empty());
  EXPECT_EQ(state.doh_circuit_breaker.consecutive_failures(), 3u);

  ASSERT_TRUE(network::fallback_to_system_dns(state, "vpn.example.com",
                                              "connection freshness check", ctx));
  EXPECT_TRUE(sink->contains(
      "DoH failed to resolve 'vpn.example.com' for connection freshness check, falling back to "
      "system DNS"));
  EXPECT_EQ(state.address_pins.at("vpn.example.com"), std::vector<Ipv4>{system_answer});
  EXPECT_EQ(dns.udp_queries(), 1);

  // Pinned now: a second fallback answers from the pin without DNS.
  ASSERT_TRUE(network::fallback_to_system_dns(state, "vpn.example.com", "IP change check", ctx));
  EXPECT_EQ(dns.udp_queries(), 1);
}

TEST_F(DohTest, PinsWinOverTheCacheAndEveryServer) {
  DohTestServer server(pki.issue("doh.test"), answering({kAnswer}));
  DnsTestServer dns([](const DnsReply& q, bool) { return testing::reply_to(q, {}); });
  common::testing::write_text(dir / "resolv.conf", "nameserver 127.0.0.1\n");
  common::testing::write_text(dir / "hosts", "203.0.113.1 vpn.example.com\n");
  settings.name_server_port = dns.port();

  NameResolutionState state;
  const std::vector<Ipv4> pinned{Ipv4({192, 0, 2, 1}), Ipv4({192, 0, 2, 2})};
  state.address_pins["vpn.example.com"] = pinned;
  DnsReply other;
  other.answers = {DnsRecord::a("v", 600, kAnswer)};
  // The entry is filed under the name passed here, while its record is called "v". Stored at the
  // current time with a TTL of 600, it stays fresh throughout, as the clock does not move.
  cache_store(state.dns_cache, "vpn.example.com", other, clock.wall_now());

  EXPECT_EQ(doh_lookup_ips(at(server), "vpn.example.com", state.address_pins, state.dns_cache, ctx),
            pinned);
  EXPECT_EQ(system_resolve("vpn.example.com", state.address_pins, state.dns_cache, ctx), pinned);
  // The test pins neither localhost nor the literal below; both still resolve without traffic,
  // whichever resolver is asked.
  EXPECT_EQ(doh_lookup_ips(at(server), "localhost", state.address_pins, state.dns_cache, ctx),
            std::vector<Ipv4>{Ipv4::loopback()});
  EXPECT_EQ(system_resolve("192.0.2.77", state.address_pins, state.dns_cache, ctx),
            std::vector<Ipv4>{Ipv4({192, 0, 2, 77})});
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(dns.udp_queries(), 0);
  EXPECT_TRUE(sink->lines().empty());

  // Unpinned: the server's answer.
  EXPECT_EQ(doh_lookup_ips(at(server), "other.example", state.address_pins, state.dns_cache, ctx),
            std::vector<Ipv4>{kAnswer});
  EXPECT_EQ(server.requests(), 1);
}

TEST(DohText, PercentEncodesQueryValuesAndUsesUnpaddedBase64Url) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b&c=d/e?f#g+h%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
  // The two UTF-8 bytes of one character are escaped one by one, with upper-case hex digits.
  EXPECT_EQ(percent_encode("\xc3\xa4"), "%C3%A4");
  // Lengths 0 to 6 cover each remainder modulo 3, where padding would appear. "f" is 01100110,
  // which splits into 011001 (25, Z) and 10 filled up to 100000 (32, g), giving "Zg" without "==".
  const std::string v[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const std::string want[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy"};
  for (size_t i = 0; i < std::size(v); ++i) EXPECT_EQ(base64url_encode(common::as_bytes(v[i])), want[i]);
  // Chosen to hit both characters that differ from plain base64: the bits split into 62 (-), 63
  // (_) and 60 (8).
  const uint8_t high[] = {0xfb, 0xff};
  EXPECT_EQ(base64url_encode(high), "-_8");
}

TEST(RootStore, HoldsTheBuiltInRootsPlusOneExtraFile) {
  EXPECT_GE(network::builtin_root_count(), 100u);
  auto builtin = network::RootStore::open("");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->certificate_count(), network::builtin_root_count());

  common::testing::TempDir dir;
  TestPki pki(dir / "ca.pem");
  auto with_extra = network::RootStore::open((dir / "ca.pem").string());
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(with_extra->certificate_count(), builtin->certificate_count() + 1);

  // A readable file without a certificate fails just like a missing one, rather than yielding a
  // store with the built-in roots alone.
  common::testing::write_text(dir / "empty.pem", "no certificate here\n");
  EXPECT_FALSE(network::RootStore::open((dir / "empty.pem").string()));
  EXPECT_FALSE(network::RootStore::open((dir / "missing.pem").string()));
}

}  // namespace
}  // namespace wendral::dns
