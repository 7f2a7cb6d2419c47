/*
 * Exercises the relay helpers for backoff, stopping, reading and choosing servers, fetching the
 * server list, reporting an address and resolving a host. The backoff and stop tests call free
 * functions on a small relays table and then look at the record, moving a fake clock to reach each
 * deadline. The fetch tests run a registered client against a local fixture and check both the
 * session's server map and the relay record, because one fetch can change both. Captured log lines
 * show why an input was turned down.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/vpn/relay_address.h"
#include "daemon/src/vpn/relay_backoff.h"
#include "daemon/src/vpn/relay_host.h"
#include "daemon/src/vpn/relay_server_list.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/dns/dns_test_servers.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::vpn {
namespace {

using nlohmann::json;

// The session registry's relays table with one record at handle 1 and an
// empty entry at handle 0, as the registry keeps it.
struct RelayTableRig {
  // Two slots make handles 0 and 1 valid and leave slot 0 null, so tests can tell an empty entry
  // from a handle past the end, such as 7.
  RelayTableRig() {
    auto rows = table.write("test");
    rows->resize(2);
    (*rows)[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
  }
  // The reference points at the object the slot owns. It dangles once the slot gets another
  // object, so call this again after anything that may replace the record.
  ConnectionRelay& record() { return *(*table.write("test"))[1]; }

  common::FakeClock clock;
  session::Table<std::unique_ptr<ConnectionRelay>> table;
  // Members are initialised in declaration order, so the table has to stay above this view, which
  // is built from it.
  RelayTableOf<session::Table<std::unique_ptr<ConnectionRelay>>> relays{table};
};

TEST(RelayBackoff, GrowsByFiveSecondsAndStopsAtOneMinute) {
  RelayTableRig rig;
  std::vector<uint64_t> seen;
  // The twelfth call reaches 12 x 5000 = 60000 ms; the thirteenth is there to show that the value
  // stays at the cap.
  for (int i = 0; i < 13; ++i) {
    increase_relay_backoff(rig.relays, 1, "handle_starting", rig.clock);
    seen.push_back(rig.record().backoff_ms);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000,
                                         45000, 50000, 55000, 60000, 60000}));
  // The deadline is the current time plus the latest wait, not a running total. The clock stood
  // still through the loop, so adding up the waits would have given 450 seconds.
  EXPECT_EQ(rig.record().backoff_until, rig.clock.wall_now() + common::Seconds(60));
  EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock));
  // This lands exactly on backoff_until, which already counts as over.
  rig.clock.advance(common::Seconds(60));
  EXPECT_FALSE(relay_backoff_active(rig.relays, 1, rig.clock));

  // Starts a new wait so that the reset has something to clear; the earlier deadline has passed
  // and would read as inactive anyway.
  increase_relay_backoff(rig.relays, 1, "handle_starting", rig.clock);
  reset_relay_backoff(rig.relays, 1, rig.clock);
  EXPECT_EQ(rig.record().backoff_ms, 0u);
  EXPECT_FALSE(relay_backoff_active(rig.relays, 1, rig.clock));
}

TEST(RelayBackoff, RunningHoldsWithinItsFirstSecond) {
  RelayTableRig rig;
  rig.record().status = RelayStatus::Running;
  // Clears the stored wait, so the active results below have to come from the Running status:
  // active at 0 and 999 ms, inactive at 1000 ms.
  reset_relay_backoff(rig.relays, 1, rig.clock);
  EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock));
  rig.clock.advance(common::Millis(999));
  EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock));
  rig.clock.advance(common::Millis(1));
  EXPECT_FALSE(relay_backoff_active(rig.relays, 1, rig.clock));

  rig.record().status = RelayStatus::Stopped;
  // Gives the record an age of zero again, so the inactive result must come from the Stopped
  // status and not from the time that has passed.
  rig.record().created_at = rig.clock.wall_now();
  EXPECT_FALSE(relay_backoff_active(rig.relays, 1, rig.clock));
}

TEST(RelayBackoff, EmptyEntryOrBadHandleLogsAndChangesNothing) {
  RelayTableRig rig;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  struct Case {
    uint16_t handle;
    const char* line;
  };
  // Handle 0 is in range but holds null, while 7 is past the two slots; the two cases are told
  // apart by their log line.
  for (const Case& c : {Case{0, "Connection relay object for session 0 is None"},
                        Case{7, "Session handle 7 is invalid"}}) {
    sink->clear();
    // Plants a 30 second wait on the valid record at handle 1. A call that fell through to that
    // record would show up in its backoff_ms or in the last check.
    rig.record().backoff_until = rig.clock.wall_now() + common::Seconds(30);
    EXPECT_FALSE(relay_backoff_active(rig.relays, c.handle, rig.clock)) << c.line;
    increase_relay_backoff(rig.relays, c.handle, "handle_starting", rig.clock);
    reset_relay_backoff(rig.relays, c.handle, rig.clock);
    // One line from each of the three calls above: the query, the increase and the reset.
    EXPECT_EQ(sink->count(c.line), 3u) << c.line;
    EXPECT_EQ(rig.record().backoff_ms, 0u) << c.line;
    EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock)) << c.line;
  }
}

TEST(RelayStop, RunningMovesToStoppingOtherStatesGetAFreshStoppedRecord) {
  const auto failed = common::SocketAddress::parse("192.0.2.1:3478");
  struct Case {
    RelayStatus from;
    RelayStatus to;
    // True when the stop should leave initial values and a new created_at, false when the checked
    // fields should survive the change of status.
    bool fresh;
  };
  for (const Case& c : {Case{RelayStatus::Running, RelayStatus::Stopping, false},
                        Case{RelayStatus::Allocating, RelayStatus::Stopped, true},
                        Case{RelayStatus::Initialising, RelayStatus::Stopped, true}}) {
    RelayTableRig rig;
    ConnectionRelay& before = rig.record();
    before.status = c.from;
    before.last_logged_status = c.from;
    before.backoff_ms = 15000;
    before.server_host = "turn.example";
    before.last_failed_server = failed;
    before.next_server_fetch = rig.clock.wall_now() + common::Seconds(90);
    // Separates the two outcomes for created_at: a kept record is now five seconds old, a fresh
    // one has the current time.
    rig.clock.advance(common::Seconds(5));
    stop_connection_relay(rig.relays, 1, "Relay not required", rig.clock);
    // Looked up again instead of using the earlier reference, which would dangle if the stop put a
    // new object in the slot.
    const ConnectionRelay& after = rig.record();
    EXPECT_EQ(after.status, c.to);
    EXPECT_EQ(after.backoff_ms, c.fresh ? 0u : 15000u);
    EXPECT_EQ(after.server_host.has_value(), !c.fresh);
    EXPECT_EQ(after.created_at, c.fresh ? rig.clock.wall_now() : rig.clock.wall_now() - common::Seconds(5));
    // The failed server and the next fetch time outlive the stop even when the rest starts afresh,
    // so stopping does not make the failed server eligible again or bring the fetch forward. The
    // fetch was set 90 seconds ahead and 5 have passed, which leaves 85.
    EXPECT_EQ(after.last_failed_server, failed);
    EXPECT_EQ(after.next_server_fetch, rig.clock.wall_now() + common::Seconds(85));
  }

  RelayTableRig rig;
  rig.record().last_failed_server = failed;
  // A stop keeps the failed server, so clearing it takes this separate call.
  forget_previous_relay_server(rig.relays, 1);
  EXPECT_FALSE(rig.record().last_failed_server);
  reset_connection_relay(rig.relays, 0, rig.clock);  // an empty slot is filled
  EXPECT_EQ((*rig.table.write("test"))[0]->status, RelayStatus::Initialising);
}

TEST(RelayListRefresh, FailuresRetryEveryFiveMoreMinutesThenStartAgain) {
  common::Millis period = kRelayFetchPeriod;
  std::vector<int64_t> seen;
  for (int i = 0; i < 13; ++i) {
    // Each result is the next input, so the interval itself carries how far the retries have got.
    // The first failure after the regular period gives 5 minutes.
    period = next_relay_fetch_interval(period, false);
    seen.push_back(period.count());
  }
  std::vector<int64_t> expected;
  for (int64_t m = 5; m <= 60; m += 5) expected.push_back(m * 60'000);
  expected.push_back(300'000);  // after an hour: 5 minutes again
  EXPECT_EQ(seen, expected);
  // One success goes straight back to the regular period from a 10 minute retry interval, without
  // stepping down.
  EXPECT_EQ(next_relay_fetch_interval(common::Millis(600'000), true), kRelayFetchPeriod);
}

TEST(RelayServerList, ReadsEachUsableElementOnce) {
  common::FakeClock clock;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  // Address and port are taken as json, not as a string and a number, so that entries of the wrong
  // type can be built too.
  const auto entry = [](json address, json port, const char* user) {
    json e = {{"address", address}, {"port", port}, {"username", user}, {"password", "pw"}};
    return e;
  };
  // Of the eight elements three are kept, one repeats a key and four are skipped. A bad element
  // costs only itself; the others are still read.
  json reply = json::array({
      entry("turn.example", 3478, "first"),
      entry("turn.example", 3478, "second"),  // same address and port: the first stays
      entry("turn.example", 3479, "other port"),
      entry("192.0.2.7", 65536, "wraps"),     // low 16 bits: port 0
      entry("192.0.2.8", -1, "negative"),     // skipped
      entry("192.0.2.9", 3478.5, "fraction"), // skipped
      entry(7, 3478, "numeric address"),      // skipped
      json{{"address", "192.0.2.10"}, {"port", 3478}, {"username", "no password"}},
  });
  const auto servers = read_relay_server_list(reply, clock);
  ASSERT_TRUE(servers);
  // Maps each key to its username, which shows which of the two entries for turn.example:3478 was
  // kept.
  std::map<std::pair<std::string, uint16_t>, std::string> users;
  for (const auto& [key, server] : *servers) {
    ASSERT_TRUE(server.credentials);
    // The entries carry no expiry, so the reader sets one itself: 28,800 seconds, or 8 hours, from
    // the clock's current time.
    EXPECT_EQ(server.credentials->valid_until, clock.wall_now() + common::Seconds(28'800));
    users[key] = server.credentials->username;
  }
  EXPECT_EQ(users, (std::map<std::pair<std::string, uint16_t>, std::string>{
                       {{"turn.example", 3478}, "first"},
                       {{"turn.example", 3479}, "other port"},
                       {{"192.0.2.7", 0}, "wraps"}}));
  // The two port lines belong to -1 and 3478.5. The port 65536 logs nothing because it is accepted
  // and wraps.
  EXPECT_EQ(sink->count("No TURN server port"), 2u);
  EXPECT_EQ(sink->count("No TURN server address"), 1u);
  EXPECT_EQ(sink->count("No TURN server credentials password"), 1u);
  EXPECT_EQ(sink->count("No TURN server credentials username"), 0u);

  // Without a single element to read the result is no list at all, not an empty map, so callers
  // have to test it before use.
  for (const json& empty : {json::object(), json::array(), json("x")}) {
    EXPECT_FALSE(read_relay_server_list(empty, clock)) << empty.dump();
  }
}

TEST(RelayServerChoice, PassesOverTheFailedServerAndTakesUnlistedOnesWithoutCredentials) {
  const auto a = *common::SocketAddress::parse("192.0.2.1:3478");
  const auto b = *common::SocketAddress::parse("192.0.2.2:3478");
  // The first recommended address that differs from the failed one is taken: {a, b} gives b after
  // a failed, but still a after b failed.
  struct Case {
    std::vector<common::SocketAddress> recommended;
    std::optional<common::SocketAddress> failed;
    std::optional<common::SocketAddress> chosen;
  };
  const std::vector<Case> cases = {
      {{a, b}, std::nullopt, a},
      {{a, b}, a, b},
      {{a, b}, b, a},
      {{a}, a, std::nullopt},  // the caller refetches, which forgets the failed server
      {{}, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(choose_relay_candidate(cases[i].recommended, cases[i].failed), cases[i].chosen)
        << "case " << i;
  }

  RelayServerMap listed;
  const Credentials credentials{"u", "p", common::Seconds(1)};
  // The map is keyed by address text and port, while candidates are socket addresses, so a lookup
  // depends on both sides writing the address in the same form.
  listed[{"192.0.2.1", 3478}] = StunOrTurnServer{"192.0.2.1", 3478, credentials};
  EXPECT_EQ(relay_server_for(a, listed).credentials, credentials);
  // An unlisted address is no error: the server is built from the address itself and has no
  // credentials.
  EXPECT_EQ(relay_server_for(b, listed), (StunOrTurnServer{"192.0.2.2", 3478, std::nullopt}));
  // Written with a spare zero group to show that the resulting text is the shortened form, not a
  // copy of the input.
  const auto v6 = *common::SocketAddress::parse("[2001:db8:0::7]:3478");
  EXPECT_EQ(relay_server_for(v6, listed).address, "2001:db8::7");
}

TEST(RelayCredentials, DebugTextHidesThePassword) {
  common::FakeClock clock;
  const auto credentials =
      parse_relay_credentials(json{{"username", "u1"}, {"password", "s3cret"}}, clock);
  ASSERT_TRUE(credentials);
  const StunOrTurnServer server{"turn.example", 3478, credentials};
  // The server's text includes its credentials, so both texts must hide the password, while the
  // username stays readable in quotes.
  for (const std::string& text : {debug_text(*credentials), debug_text(server)}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("\"u1\""), std::string::npos) << text;
  }
  // A username of the wrong type rejects the whole object; the number is not turned into text.
  EXPECT_FALSE(parse_relay_credentials(json{{"username", 1}, {"password", "p"}}, clock));
}

// fetch_relay_servers against the control-service fixture on 127.0.0.1.
class RelayServerFetch : public ::testing::Test {
 protected:
  RelayServerFetch() {
    network::testing::unset_proxy_environment();
    client.resolver_settings = network::testing::isolated_resolvers(dir.path());
    network::testing::set_identity(client, service.url(),
                                   network::testing::signing_certificate(dir / "keys"));
    network::testing::register_with(service, client);
    // Plants a listed server and a failed address, so the tests can tell state that was replaced
    // or cleared from state that was kept.
    fields.relay_servers[{"old.example", 3478}] = StunOrTurnServer{"old.example", 3478, {}};
    rig.record().last_failed_server = common::SocketAddress::parse("192.0.2.1:3478");
  }

  // The order of these members matters: client takes rig.clock, and session takes client, fields
  // and a path under dir, so each must follow what it uses.
  common::testing::TempDir dir;
  fixtures::ControlService service;
  RelayTableRig rig;
  network::ClientSession client{"network", rig.clock};
  SessionVpnFields fields;
  SessionRef session{client, fields, (dir / "keys").string()};
};

TEST_F(RelayServerFetch, AnsweredListReplacesServersAndForgetsTheFailedOne) {
  service.script("GET", std::string(kRelayListPath),
                 fixtures::Reply::json(200, json::array({{{"address", "turn.example"},
                                                          {"port", 3478},
                                                          {"username", "u"},
                                                          {"password", "p"}}})));
  EXPECT_TRUE(fetch_relay_servers(session, rig.relays, 1, rig.clock));
  ASSERT_EQ(fields.relay_servers.size(), 1u);
  // The planted map also had one entry, so the size alone proves nothing; the name shows that
  // old.example is gone.
  EXPECT_EQ(fields.relay_servers.begin()->first.first, "turn.example");
  EXPECT_FALSE(rig.record().last_failed_server);
}

TEST_F(RelayServerFetch, EmptyObjectEmptiesTheListAndAFailedRequestKeepsIt) {
  // The body is the same empty object as in the second half, so only the status code separates
  // keeping the list from emptying it.
  service.script("GET", std::string(kRelayListPath), fixtures::Reply::json(502, json::object()));
  EXPECT_FALSE(fetch_relay_servers(session, rig.relays, 1, rig.clock));
  EXPECT_EQ(fields.relay_servers.size(), 1u);
  EXPECT_TRUE(rig.record().last_failed_server);

  service.script("GET", std::string(kRelayListPath), fixtures::Reply::json(200, json::object()));
  // Returns false although the list was emptied and the failed server forgotten, so false does not
  // mean that nothing changed.
  EXPECT_FALSE(fetch_relay_servers(session, rig.relays, 1, rig.clock));
  EXPECT_TRUE(fields.relay_servers.empty());
  EXPECT_FALSE(rig.record().last_failed_server);
}

TEST(RelayAddressReport, CarriesTheAddressInItsStandardTextWithoutThePort) {
  // Compared as exact text, so key order and spacing count as well. The brackets go, the zero
  // groups shrink to :: and the port has its own field.
  EXPECT_EQ(relay_address_report(*common::SocketAddress::parse("[2001:db8:0:0::1]:3478"), true),
            R"({"relay_ip":"2001:db8::1","relay_port":3478,"relay_required":true})");
  EXPECT_EQ(relay_address_report(*common::SocketAddress::parse("192.0.2.9:50000"), false),
            R"({"relay_ip":"192.0.2.9","relay_port":50000,"relay_required":false})");
}

TEST(RelayHost, LiteralsAndPinsAnswerWithoutALookupOthersAskTheDohServer) {
  common::testing::TempDir dir;
  fixtures::TestPki pki{dir / "ca.pem"};
  const dns::Ipv4 answer({192, 0, 2, 44});
  dns::testing::DohTestServer doh(pki.issue("doh.test"), network::testing::doh_answering(answer, 300));
  common::FakeClock clock;
  dns::ResolverSettings settings = network::testing::isolated_resolvers(dir.path());
  // The same path the test PKI was given, so the certificate issued for doh.test can be checked
  // against its CA.
  settings.extra_ca_file = (dir / "ca.pem").string();
  const dns::DohServer server{dns::Ipv4::loopback(), doh.port(), "doh.test"};
  const dns::DohServer closed = settings.primary_doh;  // nothing listens there
  const dns::ResolverContext ctx{settings, clock, common::SystemRandom::instance()};
  dns::AddressPins pins{{"pinned.example", {dns::Ipv4({192, 0, 2, 5})}}, {"unpinned.example", {}}};

  struct Case {
    const char* host;
    std::optional<dns::Ipv4> expected;
    // Also the number of cache entries expected afterwards: a lookup leaves one, while a literal
    // or a pinned address leaves none.
    int queries;  // DoH requests the case makes
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", dns::Ipv4({10, 1, 2, 3}), 0},
      {"pinned.example", dns::Ipv4({192, 0, 2, 5}), 0},
      {"unpinned.example", answer, 1},       // an empty pinned list is looked up
      {"010.001.002.003", answer, 1},        // 15 characters but not strict dotted quad
      {"10.1.2.3.example", answer, 1},       // 16 characters
  };
  for (const Case& c : cases) {
    // A new cache for each case, so that no answer from an earlier case can stand in for a
    // request.
    dns::DnsCache cache;
    // The server counts requests over all cases, so each case is measured as a difference.
    const int before = doh.requests();
    EXPECT_EQ(resolve_relay_host(server, c.host, cache, pins, ctx), c.expected) << c.host;
    EXPECT_EQ(doh.requests() - before, c.queries) << c.host;
    EXPECT_EQ(cache.size(), size_t(c.queries)) << c.host;
  }
  dns::DnsCache cache;
  // The name is neither pinned nor cached, so a DoH server that cannot be reached leaves no
  // address to return.
  EXPECT_FALSE(resolve_relay_host(closed, "relay.example", cache, pins, ctx));
}

}  // namespace
}  // namespace wendral::vpn
