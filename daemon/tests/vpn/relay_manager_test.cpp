/*
 * Drives the connection relay's state machine against a fake tunnel, a fake device API and a local
 * control service. Some tests call ConnectionRelay::step, which may run several handlers; others
 * put a record into a chosen status and call one handler directly. The record sits in a table slot
 * picked by the session handle, while the VPN holds the inputs a handler reads, such as the
 * protocol, the recommended servers and the relay state. Time moves only when a test advances the
 * fake clock, so back-offs and expiries are exact.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/vpn/relay_address.h"
#include "daemon/src/vpn/relay_manager.h"
#include "daemon/src/vpn/relay_server_list.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/vpn/fake_device_api.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::vpn {
namespace {

using nlohmann::json;
using common::SocketAddress;

// A and B are the servers the control service lists; kRelayed is the address an allocation on
// either of them yields.
const SocketAddress kServerA = *SocketAddress::parse("192.0.2.10:3478");
const SocketAddress kServerB = *SocketAddress::parse("192.0.2.11:3478");
const SocketAddress kRelayed = *SocketAddress::parse("198.51.100.7:49152");

// The tunnel's TURN side: each allocation takes the next scripted error text
// (none left: success, and the device then holds `allocated`).
class RelayTestTunnel final : public TunnelDevice {
 public:
  struct Call {
    SocketAddress server;
    std::string username;
    std::string password;
  };
  bool listening() const override { return true; }
  // The call is recorded before the outcome is decided, so refused attempts count in `calls` too.
  // A failure leaves `relayed` as it was.
  common::Status turn_allocate(const SocketAddress& server, std::string_view username,
                               std::string_view password) override {
    calls.push_back({server, std::string(username), std::string(password)});
    if (!failures.empty()) {
      std::string text = failures.front();
      failures.pop_front();
      return common::fail(std::move(text));
    }
    relayed = allocated;
    return {};
  }
  std::optional<SocketAddress> relayed_address() const override { return relayed; }

  std::vector<Call> calls;
  std::deque<std::string> failures;
  // Emptying this makes an allocation report success while no relayed address appears, a separate
  // case from a scripted failure.
  std::optional<SocketAddress> allocated = kRelayed;
  std::optional<SocketAddress> relayed;
};

// These are the list's own credentials, "a" with "pw-a". The per-server route answers "fresh-a"
// instead, so a test can tell which source was used.
json relay_entry(const SocketAddress& server, const std::string& user) {
  return {{"address", server.ip().to_string()},
          {"port", server.port()},
          {"username", user},
          {"password", "pw-" + user}};
}

// One session (handle 1) with an empty relays entry, its VPN record over a
// fake device API and a fake tunnel, and the control-service fixture that lists
// servers A and B and hands out their credentials.
class RelayManager : public ::testing::Test {
 protected:
  RelayManager() {
    // Requests must go straight to the local service, so a proxy configured on the machine running
    // the tests must not apply.
    network::testing::unset_proxy_environment();
    client.handle = 1;
    client.resolver_settings = network::testing::isolated_resolvers(dir.path());
    client.name_resolution.use_dns_over_https = false;
    // The identity has to be in place before the client is registered with the service.
    network::testing::set_identity(client, service.url(),
                                   network::testing::signing_certificate(dir / "keys"));
    network::testing::register_with(service, client);
    service.state()->relay_servers = json::array({relay_entry(kServerA, "a"), relay_entry(kServerB, "b")});
    for (const auto& [server, user] : {std::pair{kServerA, "a"}, std::pair{kServerB, "b"}}) {
      // The route handler outlives this loop, so it captures its own string.
      const std::string name = user;
      service.add_route({"GET", std::string(kRelayListPath) + server.ip().to_string(),
                         [name](const fixtures::ApiRequest&, fixtures::ServiceState&) {
                           return fixtures::Reply::json(
                               200, {{"username", "fresh-" + name}, {"password", "pw"}});
                         }});
    }
    // Two slots make handle 1 valid. Both start as null pointers: the first step creates the
    // record, and tests that call a handler directly put one there themselves.
    table.write("test")->resize(2);
    fields.enough_relay_servers = true;
    auto device = std::make_unique<RelayTestTunnel>();
    // The VPN owns the tunnel; this pointer is kept before the move and stays good as long as
    // vpn.device is not replaced.
    tunnel = device.get();
    vpn.device = std::move(device);
    vpn.relay_protocol = "udp";
    vpn.relay_state = 1;
    vpn.recommended_relay_servers = {kServerA, kServerB};
  }

  // Slot 1 must be filled first, by a step or by assigning a new ConnectionRelay, because the null
  // pointer would be dereferenced. Call this again after replacing the record, as an older
  // reference would dangle.
  ConnectionRelay& record() { return *(*table.write("test"))[1]; }
  void step() { ConnectionRelay::step(session, vpn); }
  // The path must match in full. The per-server paths begin with kRelayListPath, and a prefix
  // match would count credential requests as list fetches.
  size_t requests(std::string_view method, std::string_view path) const {
    size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == method && r.path == path;
    return n;
  }
  std::vector<std::string> device_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& e : api.exchanges()) bodies.push_back(e.body);
    return bodies;
  }
  RelayContext context() { return {session, vpn, relays, 1, clock}; }

  // Declaration order matters from here on. The sink is installed before the members below are
  // built, and each later member uses earlier ones: the table for `relays`, the directory for the
  // client side and the device API, the clock for the client.
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{sink};
  common::testing::TempDir dir;
  fixtures::ControlService service;
  common::FakeClock clock;
  session::Table<std::unique_ptr<ConnectionRelay>> table;
  RelayTableOf<session::Table<std::unique_ptr<ConnectionRelay>>> relays{table};
  network::ClientSession client{"relay", clock};
  SessionVpnFields fields;
  SessionRef session{client, fields, (dir / "keys").string()};
  testing::FakeDeviceApi api{dir.path(), "wg26"};
  // Called while vpn is being initialised, so the clock and `relays`, whose addresses it hands
  // out, must stay declared above vpn.
  VpnEnvironment environment() {
    VpnEnvironment env;
    env.clock = &clock;
    env.relays = &relays;
    return env;
  }
  VPN vpn{environment(), DeviceClient{"wg26", dir.path().string(), {}}};
  RelayTestTunnel* tunnel = nullptr;
};

// A single step runs handler after handler until the relay is up, logging each status on the way
// exactly once. Initialising is not entered, since it belongs to the withdrawal of an address.
TEST_F(RelayManager, FreshRecordReachesRunningInOneStepAndPublishesTheRelayedAddress) {
  step();
  EXPECT_EQ(record().status, RelayStatus::Running);
  for (const char* state : {"Stopped", "Starting", "RequestingCredentials", "Allocating",
                            "DistributingDetails", "Running"}) {
    EXPECT_EQ(sink->count(std::string("Relay status moved to ") + state), 1u) << state;
  }
  EXPECT_EQ(sink->count("Relay status moved to Initialising"), 0u);
  EXPECT_EQ(requests("GET", kRelayListPath), 1u);  // the first step's list fetch
  ASSERT_EQ(tunnel->calls.size(), 1u);
  EXPECT_EQ(tunnel->calls[0].server, kServerA);
  // The name comes from the per-server request, not from the list entry, whose user is plain "a".
  EXPECT_EQ(tunnel->calls[0].username, "fresh-a");
  EXPECT_EQ(device_bodies(), std::vector<std::string>{"enable_turn=true"});
  EXPECT_EQ(service.state()->relay_address,
            json({{"relay_ip", "198.51.100.7"}, {"relay_port", 49152}, {"relay_required", false}}));
  EXPECT_EQ(fields.stun_relay_servers.count(kServerA), 1u);
  // What was published is remembered as a pair of address and relay_required flag; a later
  // difference in it is what triggers publishing again.
  EXPECT_EQ(record().distributed, std::make_pair(std::optional(kRelayed), false));
  EXPECT_EQ(vpn.last_relay_step, clock.wall_now());

  // Running: a changed relay_required flag is published again on a later step.
  clock.advance(common::Seconds(2));
  vpn.relay_required = true;
  // This step only notices that the flag no longer matches the published pair. The new value is
  // sent by the step after it, and the existing allocation is kept.
  step();
  EXPECT_EQ(record().status, RelayStatus::DistributingDetails);
  step();
  EXPECT_EQ(record().status, RelayStatus::Running);
  EXPECT_EQ(service.state()->relay_address->at("relay_required"), true);
  EXPECT_EQ(tunnel->calls.size(), 1u);
}

TEST_F(RelayManager, ProtocolNoneWithdrawsTheAddressAndNeverTouchesTheDevice) {
  vpn.relay_protocol = "none";
  // An address left at the service from earlier gives the withdrawal something to remove. The
  // scripted 502 answers the first DELETE only.
  service.state()->relay_address = json{{"relay_ip", "198.51.100.1"}};
  service.script("DELETE", std::string(kRelayAddressPath), fixtures::Reply::json(502, {}));
  step();  // the withdrawal fails: Initialising, every later step tries again
  EXPECT_EQ(record().status, RelayStatus::Initialising);
  EXPECT_EQ(record().backoff_ms, 5000u);
  // The clock has not moved, so the 5000 ms back-off does not hold up the retry of a withdrawal.
  step();
  EXPECT_EQ(record().status, RelayStatus::Stopped);
  EXPECT_FALSE(service.state()->relay_address);
  EXPECT_EQ(requests("DELETE", kRelayAddressPath), 2u);
  // Once the address is withdrawn the relay rests in Stopped, and further steps send no more
  // DELETE requests.
  step();
  EXPECT_EQ(record().status, RelayStatus::Stopped);
  EXPECT_EQ(requests("DELETE", kRelayAddressPath), 2u);
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_TRUE(api.exchanges().empty());
}

// Takes the first recommended server that is not the one that failed last. With A failed and both
// recommended the choice is B. With no usable server the relay stays in Starting and waits 5000
// ms.
TEST_F(RelayManager, ServerChoice) {
  struct Case {
    const char* name;
    std::vector<SocketAddress> recommended;
    std::optional<SocketAddress> failed;
    RelayStatus status;  // after one handle_starting
    std::optional<SocketAddress> server;
    uint64_t backoff_ms;
  };
  const SocketAddress unlisted = *SocketAddress::parse("192.0.2.99:3478");
  const std::vector<Case> cases = {
      {"first", {kServerA, kServerB}, std::nullopt, RelayStatus::RequestingCredentials, kServerA, 0},
      {"failed first", {kServerA, kServerB}, kServerA, RelayStatus::RequestingCredentials, kServerB, 0},
      {"only the failed", {kServerA}, kServerA, RelayStatus::Starting, std::nullopt, 5000},
      {"none recommended", {}, std::nullopt, RelayStatus::Starting, std::nullopt, 5000},
      {"unlisted", {unlisted}, std::nullopt, RelayStatus::RequestingCredentials, unlisted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*table.write("test"))[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
    record().status = RelayStatus::Starting;
    record().last_failed_server = c.failed;
    // The next list fetch is put an hour ahead, so the handler works with the list loaded on the
    // next line.
    record().next_server_fetch = clock.wall_now() + common::Seconds(3600);
    ASSERT_TRUE(fetch_relay_servers(session, relays, 1, clock));
    // Fetching the list forgets the failed server, so the mark is set again. Without this the two
    // failed-server cases would simply choose A.
    record().last_failed_server = c.failed;
    // Clearing the set and the log makes the checks below see what handle_starting did, not the
    // fetch or the case before.
    fields.stun_relay_servers.clear();
    sink->clear();
    vpn.recommended_relay_servers = c.recommended;
    RelayContext ctx = context();
    (void)handle_starting(ctx);
    EXPECT_EQ(record().status, c.status);
    EXPECT_EQ(record().server_address, c.server);
    EXPECT_EQ(record().backoff_ms, c.backoff_ms);
    // Only a server that cannot be chosen is an error; a tunnel that has
    // recommended none yet is waited for.
    if (c.status == RelayStatus::Starting) {
      EXPECT_EQ(sink->messages_at(common::log::Level::Error),
                c.recommended.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"No relay server found"});
    }
    if (c.recommended.empty()) {
      EXPECT_TRUE(sink->contains("No relay server recommendations yet"));
    }
    if (c.recommended.size() == 1 && c.failed) {
      // The refetch forgot the failed server: the next attempt takes it.
      EXPECT_FALSE(record().last_failed_server);
      EXPECT_EQ(record().server_fetch_interval, common::Millis(3'600'000));
      // Moving past the 5000 ms back-off lets the same handler try again; with A as the sole
      // recommendation and its mark gone, A is chosen.
      clock.advance(common::Seconds(5));
      (void)handle_starting(ctx);
      EXPECT_EQ(record().server_address, kServerA);
    }
    // A recommended server missing from the list is still used for the relay. It is merely kept
    // out of the STUN set, because the list holds no credentials for it.
    if (c.server == unlisted) {
      EXPECT_TRUE(sink->contains("Relay 192.0.2.99 has no credentials, excluding it from STUN use"));
      EXPECT_TRUE(fields.stun_relay_servers.empty());
    } else if (c.server) {
      EXPECT_EQ(fields.stun_relay_servers.count(*c.server), 1u);
    }
  }
}

TEST_F(RelayManager, CredentialsAreReusedWhileValidAndA404FailsTheServer) {
  const std::string path = std::string(kRelayListPath) + "192.0.2.10";
  // Every call starts from a new record, so status, back-off and failed server seen afterwards
  // come from that one handler run.
  auto requesting = [&](std::optional<Credentials> held) {
    (*table.write("test"))[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
    record().status = RelayStatus::RequestingCredentials;
    record().server_host = "192.0.2.10";
    record().server_address = kServerA;
    record().credentials = std::move(held);
    RelayContext ctx = context();
    return handle_requestingcredentials(ctx);
  };
  // Ten seconds of validity left is enough: the held credentials stay and no request goes out.
  const Credentials valid{"held", "pw", clock.wall_now() + common::Seconds(10)};
  EXPECT_EQ(requesting(valid), RelayStepEnd::ClearAndAgain);
  EXPECT_EQ(record().credentials, valid);
  EXPECT_EQ(requests("GET", path), 0u);

  // Credentials expiring exactly now already count as expired, which fixes the edge of the
  // comparison.
  const Credentials expired{"held", "pw", clock.wall_now()};
  EXPECT_EQ(requesting(expired), RelayStepEnd::ClearAndAgain);
  EXPECT_EQ(record().status, RelayStatus::Allocating);
  EXPECT_EQ(record().credentials->username, "fresh-a");
  EXPECT_EQ(requests("GET", path), 1u);

  // A 404 counts against the server itself. The relay stops with the server marked as failed, and
  // the list is fetched again, since the server may be gone from it.
  service.script("GET", path, fixtures::Reply::detail(404, "Not found."));
  EXPECT_EQ(requesting(std::nullopt), RelayStepEnd::End);
  EXPECT_EQ(record().status, RelayStatus::Stopped);
  EXPECT_EQ(record().last_failed_server, kServerA);
  EXPECT_EQ(record().backoff_ms, 5000u);
  EXPECT_TRUE(sink->contains("Encountered 404 when requesting credentials"));
  EXPECT_EQ(requests("GET", kRelayListPath), 1u);  // the list was fetched again

  // An answer of 200 without a password is not usable. Unlike the 404 it leaves the status alone,
  // so the same server is asked again.
  service.script("GET", path, fixtures::Reply::json(200, {{"username", "u"}}));
  EXPECT_EQ(requesting(std::nullopt), RelayStepEnd::End);
  EXPECT_EQ(record().status, RelayStatus::RequestingCredentials);
  EXPECT_TRUE(sink->contains("No credentials for relay"));
}

TEST_F(RelayManager, AllocationGetsASecondChanceThenFailsTheServer) {
  // Sets up the existing record and leaves allocation_failed untouched, so a test decides whether
  // the first chance has been used.
  auto allocating = [&] {
    record().status = RelayStatus::Allocating;
    record().server_host = "192.0.2.10";
    record().server_address = kServerA;
    record().credentials = Credentials{"u", "p", clock.wall_now() + common::Seconds(60)};
  };
  (*table.write("test"))[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
  allocating();
  tunnel->failures = {"turn: Allocate failed.", "turn: Allocate failed."};
  // The context names the record by handle 1, not by pointer, so it can be used on after the slot
  // gets a new record below.
  RelayContext ctx = context();
  EXPECT_FALSE(turn_allocate(ctx));
  EXPECT_TRUE(sink->contains(R"(Auth error, e=SetSockOpt("turn: Allocate failed."))"));
  // The first refusal sets the mark but no back-off, so the second attempt may follow at once. A
  // refusal with the mark already set stops the relay and fails the server.
  EXPECT_EQ(record().status, RelayStatus::Allocating);
  EXPECT_TRUE(record().allocation_failed);
  EXPECT_EQ(record().backoff_ms, 0u);

  EXPECT_FALSE(turn_allocate(ctx));
  EXPECT_EQ(record().status, RelayStatus::Stopped);
  EXPECT_EQ(record().last_failed_server, kServerA);
  EXPECT_TRUE(sink->contains("Stopping connection relay. Reason given was TURN allocation failed"));

  // A device that refuses the relay: back-off, still Allocating.
  (*table.write("test"))[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
  allocating();
  // With the mark set, a further TURN refusal would stop the relay. The device's refusal must not
  // be treated as one, so the status stays Allocating and the server keeps its chance.
  record().allocation_failed = true;
  api.script({"errno=22\n\n"});
  EXPECT_FALSE(turn_allocate(ctx));
  EXPECT_EQ(record().status, RelayStatus::Allocating);
  EXPECT_EQ(record().backoff_ms, 5000u);
  EXPECT_TRUE(sink->contains("Socket init failed, allocate issue?"));
  // Let the 5000 ms pass first. The scripted refusal is used up, so the device accepts this time.
  clock.advance(common::Seconds(5));
  EXPECT_TRUE(turn_allocate(ctx));  // a success clears the failure mark
  EXPECT_FALSE(record().allocation_failed);
  EXPECT_EQ(record().status, RelayStatus::DistributingDetails);
  EXPECT_EQ(record().backoff_ms, 0u);

  // Not wanted: stopped without touching the device.
  const size_t calls = tunnel->calls.size();
  allocating();
  vpn.relay_protocol = "none";
  EXPECT_FALSE(turn_allocate(ctx));
  EXPECT_EQ(record().status, RelayStatus::Stopped);
  EXPECT_EQ(tunnel->calls.size(), calls);
}

TEST_F(RelayManager, ANewRelayIsNotJudgedByTheHeartbeatOfTheOneBefore) {
  // A record reset long ago (after a lost relay and its back-off) allocates
  // anew; the heartbeat flag was read while the old relay failed.
  (*table.write("test"))[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
  clock.advance(common::Seconds(10));
  record().status = RelayStatus::Starting;
  // Keeps the list from being fetched during the step, as the fetch is not due for an hour.
  record().next_server_fetch = clock.wall_now() + common::Seconds(3600);
  // A failing heartbeat sends a running relay to Stopping. If this old flag survived the
  // allocation, the new relay would be torn down for the old one's fault.
  vpn.relay_heartbeat_failing = true;
  step();
  EXPECT_EQ(record().status, RelayStatus::Running);
  EXPECT_FALSE(vpn.relay_heartbeat_failing);
  // No "enable_turn=false" follows, so the new relay was not stopped on the way.
  EXPECT_EQ(device_bodies(), std::vector<std::string>{"enable_turn=true"});
}

TEST_F(RelayManager, RunningWatchesTheRelayAndStoppingWaitsForTheDevice) {
  struct Case {
    const char* name;
    uint8_t relay_state;
    bool heartbeat_failing;
    RelayStatus after;
    bool server_failed;
  };
  // States 1 and 4 leave the relay running. State 2 stops it without blaming the server, while
  // state 0 and a failing heartbeat also mark the server as failed, so the next choice avoids it.
  // The heartbeat counts even when the state is 1.
  const std::vector<Case> cases = {
      {"valid", 1, false, RelayStatus::Running, false},
      {"disabled", 4, false, RelayStatus::Running, false},
      {"allocation failed", 2, false, RelayStatus::Stopping, false},
      {"invalid", 0, false, RelayStatus::Stopping, true},
      {"heartbeat failing", 1, true, RelayStatus::Stopping, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*table.write("test"))[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
    clock.advance(common::Seconds(2));
    record().status = RelayStatus::Running;
    record().server_address = kServerA;
    // The published pair must match the tunnel's address and the unset relay_required flag; a
    // mismatch would send the relay to DistributingDetails instead of testing the watch.
    record().distributed = std::make_pair(std::optional(kRelayed), false);
    tunnel->relayed = kRelayed;
    vpn.relay_state = c.relay_state;
    vpn.relay_heartbeat_failing = c.heartbeat_failing;
    RelayContext ctx = context();
    EXPECT_EQ(handle_running(ctx), RelayStepEnd::End);
    EXPECT_EQ(record().status, c.after);
    EXPECT_EQ(record().last_failed_server.has_value(), c.server_failed);
  }

  // Stopping: a refusal keeps the state; errno 0 starts again from a fresh record.
  vpn.relay_heartbeat_failing = false;
  // The last case left the record in Stopping, which is where this part begins. One refusal is
  // scripted, so the second attempt succeeds.
  api.script({"errno=22\n\n"});
  step();
  EXPECT_EQ(record().status, RelayStatus::Stopping);
  // With the protocol at "none" the fresh record comes to rest in Stopped; under "udp" the same
  // step could go on to allocate a new relay.
  vpn.relay_protocol = "none";
  step();
  EXPECT_EQ(record().status, RelayStatus::Stopped);
  // The disable message appears twice because the refused one was sent again.
  EXPECT_EQ(device_bodies(), (std::vector<std::string>{"enable_turn=false", "enable_turn=false"}));
  EXPECT_TRUE(sink->contains("Resetting relay management details. Relay connection has been stopped."));
}

TEST_F(RelayManager, AStepRunsAtMostSixteenHandlersAndEndsOnABadHandle) {
  // Allocations that leave no relayed address cycle through Stopped.
  tunnel->allocated.reset();
  step();
  EXPECT_LE(sink->count("Relay status moved to"), static_cast<size_t>(kMaxRelayHandlers));
  // Two or three allocations fit into the limit, which shows that the relay went round again and
  // was then cut off.
  EXPECT_GE(tunnel->calls.size(), 2u);
  EXPECT_LE(tunnel->calls.size(), 3u);

  sink->clear();
  // The table has two slots, so 5 is out of range. The step must report it and return without
  // touching a record, yet still note its time.
  client.handle = 5;
  step();
  EXPECT_EQ(sink->count("Session handle 5 is invalid"), 1u);
  EXPECT_EQ(vpn.last_relay_step, clock.wall_now());
}

// The report follows the tunnel: no relayed address means DELETE, an address means POST. A 404 to
// the DELETE is passed on as an error, not taken as already withdrawn.
TEST_F(RelayManager, RelayAddressDeleteAndIpv6Report) {
  tunnel->relayed.reset();
  service.script("DELETE", std::string(kRelayAddressPath), fixtures::Reply::detail(404, "Not found."));
  auto gone = send_relay_address(session, vpn);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Exception(ExceptionType::ServerResponse404, "404 NOT FOUND"));
  auto deleted = send_relay_address(session, vpn);
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_EQ(*deleted, json(""));
  const auto del = service.requests().back();
  // The request must be signed and carry the service URL as its referer, as the service would see
  // from any signed client call.
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.signature, fixtures::SignatureVerdict::kValid);
  EXPECT_EQ(del.header("REFERER"), service.url());

  // The IPv6 address goes out without the brackets of its text form, and the port is a separate
  // number.
  tunnel->relayed = *SocketAddress::parse("[2001:db8::1]:3478");
  vpn.relay_required = true;
  ASSERT_TRUE(send_relay_address(session, vpn));
  EXPECT_EQ(service.state()->relay_address,
            json({{"relay_ip", "2001:db8::1"}, {"relay_port", 3478}, {"relay_required", true}}));
}

// Answers 404 and 502 have exception types of their own; another status such as 500 becomes
// InvalidServerResponse with the number in its text.
TEST_F(RelayManager, RelayAddressPostAnsweredOutside2xxIsNotPublished) {
  struct Case {
    int status;
    Exception error;
  };
  const std::vector<Case> cases = {
      {404, Exception(ExceptionType::ServerResponse404, "404 NOT FOUND")},
      {502, Exception(ExceptionType::ServerResponse502, "502 BAD GATEWAY")},
      {500, Exception(ExceptionType::InvalidServerResponse,
                      "Relay address report answered with status 500")},
  };
  const std::string path(kRelayAddressPath);
  // An address has to be present, or send_relay_address would send a DELETE and never meet the
  // scripted POST answer.
  tunnel->relayed = kRelayed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service.script("POST", path, fixtures::Reply::json(c.status, json::object()));
    auto sent = send_relay_address(session, vpn);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);

    // In the step: the relay goes back to Allocating after its back-off and
    // counts as not published.
    sink->clear();
    (*table.write("test"))[1] = std::make_unique<ConnectionRelay>(clock.wall_now());
    record().status = RelayStatus::DistributingDetails;
    record().server_address = kServerA;
    // The direct call above used up the first scripted answer, so the handler needs its own.
    service.script("POST", path, fixtures::Reply::json(c.status, json::object()));
    RelayContext ctx = context();
    EXPECT_EQ(handle_distributingdetails(ctx), RelayStepEnd::End);
    EXPECT_EQ(record().status, RelayStatus::Allocating);
    // Leaving the pair unset matters: if the failed address counted as published, the relay could
    // reach Running with the service never told of it.
    EXPECT_FALSE(record().distributed);
    EXPECT_EQ(record().backoff_ms, 5000u);
    EXPECT_TRUE(sink->contains("Could not communicate connection relay details"));
    EXPECT_FALSE(service.state()->relay_address);
  }
  // One POST from the direct call and one from the handler per case, 2 x 3 = 6, so neither repeats
  // a failed report by itself.
  EXPECT_EQ(requests("POST", path), 2 * cases.size());
}

}  // namespace
}  // namespace wendral::vpn
