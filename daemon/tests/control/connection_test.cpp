/*
 * Drives the control-service client against loopback fixture servers and checks when a connection
 * is reused or replaced, which address overrides the HTTP client carries, and how a session
 * recovers from a failed client build. The shared fixture runs one plain HTTP and one TLS service
 * and picks between them by host name, so a session's URL and the connection counter read
 * afterwards belong to the same server. Names resolve through pins, a DNS-over-HTTPS server or a
 * hosts file in the temporary directory, and the tests tell these apart by counting DoH queries. A
 * fake clock lets cached replies go stale without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/control/connection.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/plain_http_guard.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/dns/dns_test_servers.h"

namespace wendral::network {
namespace {

using dns::Ipv4;
using dns::testing::DohTestServer;
using fixtures::ControlService;
using fixtures::TestPki;

const Ipv4 kLoopback = Ipv4::loopback();

class Connection : public ::testing::Test {
 protected:
  // A proxy variable inherited from the shell could route requests away from the loopback servers,
  // and the connection counts would then mean nothing.
  Connection() { testing::unset_proxy_environment(); }

  // Plain http goes only to a loopback host: names go to the TLS fixture.
  ControlService& service_for(const std::string& host) {
    return plain_http_host_allowed(host) ? service : tls_service;
  }
  // A session for `host` on its fixture's port, with the test CA trusted.
  std::unique_ptr<ClientSession> session_for(const std::string& host, bool doh) {
    auto s = std::make_unique<ClientSession>("network", clock);
    s->resolver_settings = testing::isolated_resolvers(dir.path());
    // This is the file the `pki` member was given to write its CA to. Without it the client would
    // have no reason to accept the fixtures' certificates.
    s->resolver_settings.extra_ca_file = (dir / "ca.pem").string();
    s->name_resolution.use_dns_over_https = doh;
    const std::string scheme = plain_http_host_allowed(host) ? "http://" : "https://";
    testing::set_identity(*s, scheme + host + ":" + std::to_string(service_for(host).port()),
                          certificate.clone());
    return s;
  }

  // The name in the third field has to match the one the DoH server's certificate was issued for,
  // which is "doh.test" throughout these tests.
  void use_doh(ClientSession& s, const DohTestServer& server) {
    s.resolver_settings.primary_doh = {kLoopback, server.port(), "doh.test"};
  }

  // Three signed GETs, each answered by the fixture.
  void three_requests(ClientSession& s) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller's own
    // checks still run after a broken request.
    for (int i = 0; i < 3; ++i) {
      auto r = get_json(s, "/api/client/encryption/?key_function=ROTATING_KEY_TYPE");
      ASSERT_TRUE(r) << r.error().debug();
    }
  }

  // Declared first because the PKI and the signing certificate are built from paths inside it.
  // Members are destroyed in reverse order, so the directory also outlives them.
  common::testing::TempDir dir;
  TestPki pki{dir / "ca.pem"};
  const key::Certificate certificate = testing::signing_certificate(dir / "keys");
  // Sessions are built on this instance and see it advance, so it has to outlive them. It stands
  // still unless a test moves it.
  common::FakeClock clock;
  ControlService service;
  ControlService tls_service{{.tls = pki.issue("control.test")}};
};

// Where DoH may give a new address, each request opens its own connection, yet three requests cost
// one query because the 300-second answer stays cached while the clock stands still. In the other
// cases a single connection serves all three requests.
TEST_F(Connection, ReusedUnlessDnsOverHttpsMayHaveMovedTheHost) {
  struct Case {
    const char* what;
    std::string host;
    bool doh;
    bool doh_answers;    // the loopback DoH server answers 127.0.0.1
    bool in_hosts_file;  // the hosts file names the host (the system fallback)
    size_t connections;  // for three requests
    int doh_queries;
    std::vector<AddressOverride> overrides;  // of the client afterwards
  };
  const uint16_t port = service.port();
  const uint16_t tls = tls_service.port();
  // An IPv4 literal needs no override of its own, so its list holds just the localhost entry that
  // the other lists have too. The port is that of the session's URL, hence `port` for the plain
  // service and `tls` for control.test.
  const std::vector<Case> cases = {
      {"IPv4 literal", "127.0.0.1", true, false, false, 1, 0, {{"localhost", port, kLoopback}}},
      {"pinned localhost", "localhost", true, false, false, 1, 0,
       {{"localhost", port, kLoopback}}},
      {"DoH off", "localhost", false, false, false, 1, 0, {{"localhost", port, kLoopback}}},
      {"DoH answering", "control.test", true, true, false, 3, 1,
       {{"control.test", tls, kLoopback}, {"localhost", tls, kLoopback}}},
      {"DoH failing, system resolver pins", "control.test", true, false, true, 1, 0,
       {{"control.test", tls, kLoopback}, {"localhost", tls, kLoopback}}},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // any lookup. Opening it also truncates, which removes the entry of an earlier case.
    std::ofstream(dir / "hosts") << (c.in_hosts_file ? "127.0.0.1 control.test\n" : "");
    // A new server for each case starts its query count at zero. It runs even when the session is
    // not pointed at it, and then the count must stay there.
    DohTestServer doh(pki.issue("doh.test"), testing::doh_answering(kLoopback, 300));
    auto session = session_for(c.host, c.doh);
    if (c.doh_answers) use_doh(*session, doh);
    // The fixture's services live through the whole loop, so the count of connections has to start
    // afresh for each case.
    service_for(c.host).clear_log();
    three_requests(*session);
    EXPECT_EQ(service_for(c.host).connections(), c.connections) << c.what;
    EXPECT_EQ(doh.requests(), c.doh_queries) << c.what;
    ASSERT_TRUE(session->http_client) << c.what;
    EXPECT_EQ(session->http_client->overrides(), c.overrides) << c.what;
  }
}

// A pinned name (WENDRAL_RESOLVE) reaches the client with DoH on and off, so
// the system resolver never sees it; an unpinned name is overridden only by
// what DoH found.
TEST_F(Connection, PinsReachTheClientWhateverTheDohSetting) {
  struct Case {
    const char* what;
    bool doh;
    bool pinned;
    std::vector<AddressOverride> overrides;
  };
  const uint16_t port = tls_service.port();
  // The pin is loopback as well, since the request must reach the service. The override lists
  // therefore cannot tell a pin from a DoH answer; the query count at the end does.
  const Ipv4 pin({127, 0, 0, 1});
  const std::vector<Case> cases = {
      {"DoH on, pinned", true, true,
       {{"control.test", port, pin}, {"localhost", port, kLoopback}}},
      {"DoH off, pinned", false, true,
       {{"control.test", port, pin}, {"localhost", port, kLoopback}}},
      {"DoH on, unpinned", true, false,
       {{"control.test", port, kLoopback}, {"localhost", port, kLoopback}}},
      {"DoH off, unpinned", false, false, {{"localhost", port, kLoopback}}},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "hosts") << "";
    DohTestServer doh(pki.issue("doh.test"), testing::doh_answering(kLoopback, 300));
    auto session = session_for("control.test", c.doh);
    use_doh(*session, doh);
    if (c.pinned) session->name_resolution.address_pins["control.test"] = {pin};
    if (c.pinned || c.doh) {
      // Neither the hosts file nor the system knows the name: only the
      // override can take the request to the service.
      auto r = get_json(*session, "/api/client/encryption/?key_function=ROTATING_KEY_TYPE");
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().debug());
    } else {
      // With neither a pin nor DoH the name could not be resolved, so only the client is set up,
      // which is enough to read its overrides.
      ensure_connection(*session, "https://control.test:" + std::to_string(port) + "/api/x/");
    }
    ASSERT_TRUE(session->http_client) << c.what;
    EXPECT_EQ(session->http_client->overrides(), c.overrides) << c.what;
    // One query is expected only for "DoH on, unpinned". A pin makes the lookup needless even
    // while DoH is enabled.
    EXPECT_EQ(doh.requests(), c.doh && !c.pinned ? 1 : 0) << c.what;
  }
}

// TCP connections established on local port `port` in this network
// namespace (/proc/net/tcp): a server's side of those it holds open.
size_t established_on(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    // The address column reads like 0100007F:1F90, with the port in hexadecimal after the colon:
    // 1F90 is 8080.
    const size_t colon = local.find(':');
    if (colon != std::string::npos && state == "01" &&  // ESTABLISHED
        std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
      ++n;
    }
  }
  return n;
}

// A service that closes idle connections (as web servers do after a few
// seconds) between the client's requests: each later request takes one new
// connection, silently, however often that happens on one client. Each
// request waits until the service has closed the one before.
TEST_F(Connection, ConnectionTheServerClosedWhileIdleIsReplacedSilently) {
  // Needs its own certificate because the URL below names localhost, while the fixture's TLS
  // service presents one for control.test.
  ControlService closing{{.tls = pki.issue("localhost"),
                          .keep_alive_timeout = std::chrono::seconds(1)}};
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  ClientSession s("network", clock);
  s.resolver_settings = testing::isolated_resolvers(dir.path());
  s.resolver_settings.extra_ca_file = (dir / "ca.pem").string();
  s.name_resolution.use_dns_over_https = false;
  testing::set_identity(s, closing.url("localhost"), certificate.clone());
  constexpr int kRequests = 8;  // more idle closes than a client may retry in a row
  for (int i = 0; i < kRequests; ++i) {
    // Polls for at most 2000 times 10 ms, about 20 seconds. The first round skips the wait, as no
    // connection has been opened yet.
    for (int k = 0; k < 2000 && i > 0 && established_on(closing.port()) > 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A connection still open here could be reused by the next request, and the total below would
    // then fall short of eight.
    ASSERT_EQ(established_on(closing.port()), 0u) << "request " << i;
    auto r = get_json(s, "/api/client/encryption/?key_function=ROTATING_KEY_TYPE");
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().debug();
  }
  // Exactly one connection per request: fewer would mean a reuse, more would mean an extra
  // attempt.
  EXPECT_EQ(closing.connections(), size_t(kRequests));
  EXPECT_TRUE(s.errors.empty());
  for (const auto& line : sink->lines()) {
    // Greater levels are the less severe ones, so a warning or an error logged during the
    // replacements fails the test.
    EXPECT_GT(line.level, common::log::Level::Warn) << line.message;
  }
}

// The inner scope ends the DoH server after the first request. Its answer lives 60 seconds, so
// after 61 the second request has to look the name up again and fails, yet it must go out over the
// client and connection it already has.
TEST_F(Connection, CachedHostKeepsItsClientWhenNoLookupWorks) {
  auto session = session_for("control.test", true);
  {
    DohTestServer doh(pki.issue("doh.test"), testing::doh_answering(kLoopback, 60));
    use_doh(*session, doh);
    ASSERT_TRUE(get_json(*session, "/api/client/encryption/?key_function=X"));
  }
  // The cached reply has gone stale and neither DoH nor the system resolves.
  clock.advance(common::Seconds(61));
  const auto* client = session->http_client.get();
  ASSERT_TRUE(get_json(*session, "/api/client/encryption/?key_function=X"));
  EXPECT_EQ(session->http_client.get(), client);
  EXPECT_EQ(tls_service.connections(), 1u);
  // Only the second lookup failed; the first one succeeded and added nothing to the count.
  EXPECT_EQ(session->name_resolution.doh_circuit_breaker.consecutive_failures(), 1u);
}

TEST_F(Connection, OverridePortIsTheUrlsOrTheSchemeDefault) {
  const struct {
    std::string url;
    uint16_t port;
  } cases[] = {
      {"https://pinned.test:8443/api/client/x/", 8443},
      {"http://pinned.test/api/client/x/", 80},
      {"https://pinned.test/api/client/x/", 443},
  };
  for (const auto& c : cases) {
    auto session = session_for("pinned.test", true);
    session->name_resolution.address_pins["pinned.test"] = {Ipv4({192, 0, 2, 1})};
    // The port is taken from the URL passed here, not from the session's own server URL, which
    // carries the fixture's port.
    ensure_connection(*session, c.url);
    ASSERT_TRUE(session->http_client) << c.url;
    // The list also holds other entries, such as the one for localhost, so the pin is searched for
    // instead of comparing the whole list.
    const auto& overrides = session->http_client->overrides();
    EXPECT_NE(std::find(overrides.begin(), overrides.end(),
                        AddressOverride{"pinned.test", c.port, Ipv4({192, 0, 2, 1})}),
              overrides.end())
        << c.url;
  }
}

TEST(AddressOverrides, LastPinCountsAndACachedAddressWins) {
  dns::NameResolutionState state;
  state.address_pins["two.test"] = {Ipv4({192, 0, 2, 1}), Ipv4({192, 0, 2, 2})};
  state.address_pins["both.test"] = {Ipv4({192, 0, 2, 3})};
  const auto reply_with = [](const std::string& name, std::vector<dns::DnsRecord> answers) {
    dns::DnsReply r;
    r.questions = {{name, dns::record_type::kA, dns::kClassIn}};
    r.answers = std::move(answers);
    return r;
  };
  dns::cache_store(state.dns_cache, "both.test",
                   reply_with("both.test", {dns::DnsRecord::a("both.test", 60, Ipv4({198, 51, 100, 7})),
                                            dns::DnsRecord::a("both.test", 60, Ipv4({198, 51, 100, 8}))}),
                   common::Seconds(0));
  dns::cache_store(state.dns_cache, "empty.test", reply_with("empty.test", {}), common::Seconds(0));
  EXPECT_EQ(address_overrides(state, 8443),
            (std::vector<AddressOverride>{{"both.test", 8443, Ipv4({198, 51, 100, 7})},
                                          {"localhost", 8443, kLoopback},
                                          {"two.test", 8443, Ipv4({192, 0, 2, 2})}}));
}

TEST_F(Connection, FailedClientBuildIsRetriedByTheNextRequest) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  auto session = session_for("127.0.0.1", true);
  // The path names no file, so building the client fails before any connection is tried.
  session->resolver_settings.extra_ca_file = (dir / "missing.pem").string();
  auto failed = get_json(*session, "/api/client/encryption/?key_function=X");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            Exception(ExceptionType::ServerConnectionError, "Cannot establish server connection"));
  EXPECT_TRUE(sink->contains("Failed to create VPN server connection: cannot read extra CA file"));
  EXPECT_FALSE(session->http_client);
  // A failed build is returned and logged but not added to the session's errors, unlike a failed
  // transfer.
  EXPECT_TRUE(session->errors.empty());

  // The same session is used again: as no client was kept, the next request builds one from the
  // corrected settings.
  session->resolver_settings.extra_ca_file = (dir / "ca.pem").string();
  EXPECT_TRUE(get_json(*session, "/api/client/encryption/?key_function=X"));
  EXPECT_TRUE(session->http_client);
}

}  // namespace
}  // namespace wendral::network
