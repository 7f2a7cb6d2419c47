#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/vpn/relay_backoff.h"
#include "daemon/src/vpn/relay_server_list.h"
#include "daemon/tests/control/control_test_support.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::vpn {
namespace {

using nlohmann::json;

// The session registry's relays table with one record at handle 1 and an
// empty entry at handle 0, as the registry keeps it.
struct RelayTableRig {
  RelayTableRig() {
    auto rows = table.write("test");
    rows->resize(2);
    (*rows)[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
  }
  ConnectionRelay& record() { return *(*table.write("test"))[1]; }

  common::FakeClock clock;
  session::Table<std::unique_ptr<ConnectionRelay>> table;
  RelayTableOf<session::Table<std::unique_ptr<ConnectionRelay>>> relays{table};
};

TEST(RelayBackoff, GrowsByFiveSecondsAndStopsAtOneMinute) {
  RelayTableRig rig;
  std::vector<uint64_t> seen;
  for (int i = 0; i < 13; ++i) {
    increase_relay_backoff(rig.relays, 1, "handle_starting", rig.clock);
    seen.push_back(rig.record().backoff_ms);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000,
                                         45000, 50000, 55000, 60000, 60000}));
  EXPECT_EQ(rig.record().backoff_until, rig.clock.wall_now() + common::Seconds(60));
  EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock));
  rig.clock.advance(common::Seconds(60));
  EXPECT_FALSE(relay_backoff_active(rig.relays, 1, rig.clock));

  increase_relay_backoff(rig.relays, 1, "handle_starting", rig.clock);
  reset_relay_backoff(rig.relays, 1, rig.clock);
  EXPECT_EQ(rig.record().backoff_ms, 0u);
  EXPECT_FALSE(relay_backoff_active(rig.relays, 1, rig.clock));
}

TEST(RelayBackoff, RunningHoldsWithinItsFirstSecond) {
  RelayTableRig rig;
  rig.record().status = RelayStatus::Running;
  reset_relay_backoff(rig.relays, 1, rig.clock);
  EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock));
  rig.clock.advance(common::Millis(999));
  EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock));
  rig.clock.advance(common::Millis(1));
  EXPECT_FALSE(relay_backoff_active(rig.relays, 1, rig.clock));

  rig.record().status = RelayStatus::Stopped;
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
  for (const Case& c : {Case{0, "Connection relay object for session 0 is None"},
                        Case{7, "Session handle 7 is invalid"}}) {
    sink->clear();
    rig.record().backoff_until = rig.clock.wall_now() + common::Seconds(30);
    EXPECT_FALSE(relay_backoff_active(rig.relays, c.handle, rig.clock)) << c.line;
    increase_relay_backoff(rig.relays, c.handle, "handle_starting", rig.clock);
    reset_relay_backoff(rig.relays, c.handle, rig.clock);
    EXPECT_EQ(sink->count(c.line), 3u) << c.line;
    EXPECT_EQ(rig.record().backoff_ms, 0u) << c.line;
    EXPECT_TRUE(relay_backoff_active(rig.relays, 1, rig.clock)) << c.line;
  }
}

TEST(RelayListRefresh, FailuresRetryEveryFiveMoreMinutesThenStartAgain) {
  common::Millis period = kRelayFetchPeriod;
  std::vector<int64_t> seen;
  for (int i = 0; i < 13; ++i) {
    period = next_relay_fetch_interval(period, false);
    seen.push_back(period.count());
  }
  std::vector<int64_t> expected;
  for (int64_t m = 5; m <= 60; m += 5) expected.push_back(m * 60'000);
  expected.push_back(300'000);  // after an hour: 5 minutes again
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(next_relay_fetch_interval(common::Millis(600'000), true), kRelayFetchPeriod);
}

TEST(RelayServerList, ReadsEachUsableElementOnce) {
  common::FakeClock clock;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const auto entry = [](json address, json port, const char* user) {
    json e = {{"address", address}, {"port", port}, {"username", user}, {"password", "pw"}};
    return e;
  };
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
  std::map<std::pair<std::string, uint16_t>, std::string> users;
  for (const auto& [key, server] : *servers) {
    ASSERT_TRUE(server.credentials);
    EXPECT_EQ(server.credentials->valid_until, clock.wall_now() + common::Seconds(28'800));
    users[key] = server.credentials->username;
  }
  EXPECT_EQ(users, (std::map<std::pair<std::string, uint16_t>, std::string>{
                       {{"turn.example", 3478}, "first"},
                       {{"turn.example", 3479}, "other port"},
                       {{"192.0.2.7", 0}, "wraps"}}));
  EXPECT_EQ(sink->count("No TURN server port"), 2u);
  EXPECT_EQ(sink->count("No TURN server address"), 1u);
  EXPECT_EQ(sink->count("No TURN server credentials password"), 1u);
  EXPECT_EQ(sink->count("No TURN server credentials username"), 0u);

  for (const json& empty : {json::object(), json::array(), json("x")}) {
    EXPECT_FALSE(read_relay_server_list(empty, clock)) << empty.dump();
  }
}

TEST(RelayCredentials, DebugTextHidesThePassword) {
  common::FakeClock clock;
  const auto credentials =
      parse_relay_credentials(json{{"username", "u1"}, {"password", "s3cret"}}, clock);
  ASSERT_TRUE(credentials);
  const StunOrTurnServer server{"turn.example", 3478, credentials};
  for (const std::string& text : {debug_text(*credentials), debug_text(server)}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("\"u1\""), std::string::npos) << text;
  }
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
    fields.relay_servers[{"old.example", 3478}] = StunOrTurnServer{"old.example", 3478, {}};
    rig.record().last_failed_server = common::SocketAddress::parse("192.0.2.1:3478");
  }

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
  EXPECT_EQ(fields.relay_servers.begin()->first.first, "turn.example");
  EXPECT_FALSE(rig.record().last_failed_server);
}

TEST_F(RelayServerFetch, EmptyObjectEmptiesTheListAndAFailedRequestKeepsIt) {
  service.script("GET", std::string(kRelayListPath), fixtures::Reply::json(502, json::object()));
  EXPECT_FALSE(fetch_relay_servers(session, rig.relays, 1, rig.clock));
  EXPECT_EQ(fields.relay_servers.size(), 1u);
  EXPECT_TRUE(rig.record().last_failed_server);

  service.script("GET", std::string(kRelayListPath), fixtures::Reply::json(200, json::object()));
  EXPECT_FALSE(fetch_relay_servers(session, rig.relays, 1, rig.clock));
  EXPECT_TRUE(fields.relay_servers.empty());
  EXPECT_FALSE(rig.record().last_failed_server);
}

}  // namespace
}  // namespace wendral::vpn
