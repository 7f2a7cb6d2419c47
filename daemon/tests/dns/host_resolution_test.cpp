/*
 * Checks how a session turns host names into IPv4 addresses: pins and literals first, then DNS
 * over HTTPS through the circuit breaker, then the system resolver. Loopback DoH servers and a
 * hosts file give different addresses for the same name, so the returned address shows which route
 * answered. The breaker's count and the captured log confirm the path taken. Further tests cover
 * the control service address, TURN server maps and the parsing of socket addresses.
 */
#include "daemon/src/dns/host_resolution.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/vpn/relay_servers.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/dns/dns_test_servers.h"

namespace wendral::network {
namespace {

using dns::Ipv4;
using dns::testing::DohResponse;
using dns::testing::DohTestServer;

const Ipv4 kDohAnswer({192, 0, 2, 10});
const Ipv4 kHostsAnswer({198, 51, 100, 20});

// A and AAAA as asked: `v4` false answers with an AAAA record only.
DohTestServer::Handler answering_family(bool v4) {
  return [v4](const std::optional<dns::DnsReply>& q) {
    if (!q) return DohResponse{400, "text/plain", {}, false};
    const std::string& name = q->questions[0].name;
    // The client looks for IPv4 addresses, so the AAAA variant is a valid DNS reply that yields
    // nothing usable.
    const auto record = v4 ? dns::DnsRecord::a(name, 300, kDohAnswer)
                           : dns::DnsRecord::aaaa(name, 300, asio::ip::make_address_v6("2001:db8::1"));
    return DohResponse{200, "application/dns-message",
                       dns::encode_message(dns::testing::reply_to(*q, {record})), false};
  };
}

// The hosts file maps both test names to kHostsAnswer, so the system route works without a DNS
// server. The member order counts: dir comes before pki, which writes into it, and clock before
// session, which is built with it.
class HostResolution : public ::testing::Test {
 protected:
  HostResolution() {
    session.resolver_settings = testing::isolated_resolvers(dir.path());
    session.resolver_settings.extra_ca_file = (dir / "ca.pem").string();
    common::testing::write_text(dir / "hosts", "198.51.100.20 relay.example.net vpn.example.com\n");
  }
  void use_primary(const DohTestServer& s) {
    session.resolver_settings.primary_doh = {Ipv4::loopback(), s.port(), "doh.test"};
  }
  void use_secondary(const DohTestServer& s) {
    session.resolver_settings.secondary_doh = {Ipv4::loopback(), s.port(), "doh.test"};
  }
  dns::DohCircuitBreaker& breaker() { return session.name_resolution.doh_circuit_breaker; }

  common::testing::TempDir dir;
  dns::testing::TestPki pki{dir / "ca.pem"};
  common::FakeClock clock;
  ClientSession session{"resolve", clock};
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{sink};
};

TEST_F(HostResolution, DnsOverHttpsFirstThenTheSystem) {
  DohTestServer primary(pki.issue("doh.test"), answering_family(true));
  use_primary(primary);
  breaker().record_failure(clock.wall_now());
  breaker().record_failure(clock.wall_now());
  EXPECT_EQ(resolve_host(session, "vpn.example.com"), std::vector<Ipv4>{kDohAnswer});
  EXPECT_EQ(primary.requests(), 1);
  EXPECT_EQ(breaker().consecutive_failures(), 0u);
  EXPECT_FALSE(sink->contains("DoH failed"));

  // Switched off: only the system resolver, the breaker untouched.
  session.name_resolution.use_dns_over_https = false;
  session.name_resolution.dns_cache.clear();
  // The count was 0 after the success above, so it must read exactly 1 below: the system lookup's
  // success does not reset it, and nothing is added.
  breaker().record_failure(clock.wall_now());
  EXPECT_EQ(resolve_host(session, "relay.example.net"), std::vector<Ipv4>{kHostsAnswer});
  EXPECT_EQ(primary.requests(), 1);
  EXPECT_EQ(breaker().consecutive_failures(), 1u);
  EXPECT_FALSE(sink->contains("DoH failed"));
}

TEST_F(HostResolution, SecondaryAnswersWhenThePrimaryFails) {
  DohTestServer secondary(pki.issue("doh.test"), answering_family(true));
  use_secondary(secondary);
  // A failure on record makes the final check meaningful: the count must fall from 1 to 0,
  // although the primary has failed in this very lookup.
  breaker().record_failure(clock.wall_now());
  EXPECT_EQ(resolve_host(session, "vpn.example.com"), std::vector<Ipv4>{kDohAnswer});
  EXPECT_EQ(sink->count("Primary DoH server failed for 'vpn.example.com', trying secondary "
                        "(Cloudflare)"),
            1u);
  EXPECT_EQ(breaker().consecutive_failures(), 0u);
}

TEST_F(HostResolution, AReplyWithoutIpv4CountsAsAFailure) {
  DohTestServer primary(pki.issue("doh.test"), answering_family(false));
  use_primary(primary);
  // The DoH reply arrives and parses, but without an IPv4 address it does not end the search, and
  // the hosts file supplies the result.
  EXPECT_EQ(resolve_host(session, "vpn.example.com"), std::vector<Ipv4>{kHostsAnswer});
  EXPECT_EQ(primary.requests(), 1);  // the secondary is answered from the cached reply
  EXPECT_EQ(breaker().consecutive_failures(), 1u);
  EXPECT_TRUE(sink->contains("DoH failed to resolve 'vpn.example.com', falling back to system DNS"));
}

TEST_F(HostResolution, TheThirdFailureTripsTheBreaker) {
  DohTestServer primary(pki.issue("doh.test"), [](const auto&) {
    return DohResponse{500, "text/plain", {}, false};
  });
  use_primary(primary);
  for (int i = 1; i <= 3; ++i) {
    session.name_resolution.dns_cache.clear();  // the system's answer would serve the next call
    EXPECT_EQ(resolve_host(session, "vpn.example.com"), std::vector<Ipv4>{kHostsAnswer});
    // One request per round proves that the breaker still let DoH through, the third time
    // included; that third failure then trips it.
    EXPECT_EQ(primary.requests(), i);
  }
  EXPECT_TRUE(breaker().tripped_at().has_value());
  sink->clear();
  // With the cache still filled, the next call could be answered from it and would say nothing
  // about the open breaker.
  session.name_resolution.dns_cache.clear();
  EXPECT_EQ(resolve_host(session, "vpn.example.com"), std::vector<Ipv4>{kHostsAnswer});
  EXPECT_EQ(primary.requests(), 3);  // open: no DoH at all
  EXPECT_TRUE(sink->contains("DoH failed to resolve 'vpn.example.com', falling back to system DNS"));
  EXPECT_FALSE(sink->contains("Primary DoH server failed"));
}

TEST_F(HostResolution, LiteralsAndPinsNeedNoTraffic) {
  DohTestServer primary(pki.issue("doh.test"), answering_family(true));
  use_primary(primary);
  // Gives the localhost lookup a failure to clear; otherwise the zero below would hold even if
  // pins left the breaker alone.
  breaker().record_failure(clock.wall_now());
  EXPECT_EQ(resolve_host(session, "localhost"), std::vector<Ipv4>{Ipv4::loopback()});
  EXPECT_EQ(breaker().consecutive_failures(), 0u);  // a pin is a success
  EXPECT_EQ(resolve_host(session, "192.0.2.7"), std::vector<Ipv4>{Ipv4({192, 0, 2, 7})});
  EXPECT_EQ(primary.requests(), 0);

  // The literal in the URL equals kDohAnswer, so the address alone does not show its origin; the
  // request count of 0 at the end does.
  session.vpn_server = "https://192.0.2.10:8443/";
  EXPECT_EQ(resolve_control_service_address(session), std::vector<Ipv4>{kDohAnswer});
  session.vpn_server = "not a url";
  EXPECT_TRUE(resolve_control_service_address(session).empty());
  EXPECT_TRUE(sink->contains("Could not parse the control service address: "));
  EXPECT_EQ(primary.requests(), 0);
}

TEST_F(HostResolution, TurnServersResolveToOneEntryPerSocketAddress) {
  // Leaves the hosts file as the source of names, so the map does not depend on a DoH server.
  session.name_resolution.use_dns_over_https = false;
  common::testing::write_text(dir / "hosts",
                              "198.51.100.20 relay.example.net turn.example.net\n");
  const vpn::Credentials creds{"u", "p", common::Seconds(1)};
  const vpn::Credentials other{"v", "q", common::Seconds(2)};
  vpn::RelayServerMap servers;
  servers[{"relay.example.net", 3478}] = {"relay.example.net", 3478, creds};
  servers[{"turn.example.net", 3478}] = {"turn.example.net", 3478, other};  // same address
  servers[{"192.0.2.30", 3478}] = {"192.0.2.30", 3478, std::nullopt};       // no credentials
  servers[{"nowhere.invalid", 3478}] = {"nowhere.invalid", 3478, creds};
  servers[{"192.0.2.31", 5349}] = {"192.0.2.31", 5349, creds};
  const auto map = vpn::resolve_turn_servers(session, servers);
  const vpn::StunServerMap expected = {
      {*common::SocketAddress::parse("198.51.100.20:3478"), other},
      {*common::SocketAddress::parse("192.0.2.31:5349"), creds},
  };
  EXPECT_EQ(map, expected);
  EXPECT_TRUE(sink->contains("No resolved IPv4 addresses found for TURN server nowhere.invalid"));
}

// A slash is accepted as the separator before the port and comes back as a colon. Host names are
// refused rather than looked up, as are a missing port, a leading space and 65536, one more than a
// 16-bit port can hold.
TEST(SocketAddrFromStr, AcceptsOnlyAddressesWithPorts) {
  const struct {
    const char* text;
    const char* parsed;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1/51820", "192.0.2.1:51820"},
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]/51820", "[2001:db8::1]:51820"},
      {"host.example:51820", nullptr},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:65536", nullptr},
      {" 192.0.2.1:1", nullptr},
  };
  for (const auto& c : cases) {
    const auto a = socket_addr_from_str(c.text);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.text;
    } else {
      // Must stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(a.has_value()) << c.text;
      EXPECT_EQ(a->to_string(), c.parsed);
    }
  }
}

}  // namespace
}  // namespace wendral::network
