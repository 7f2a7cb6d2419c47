// The relayed transport on a fake relay connection, the allocation record's
// checks, and the set command's TURN and STUN keys (the TURN client's
// protocol state: turn_client_test.cpp).

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/device/turn_relay.h"
#include "pq_glenwick/src/device_unix/turn_client_unix.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "common/testing/refused_calls.h"

namespace glenwick::device {
namespace {

// These tests run the relay code on in-memory fakes and judge it from outside, by counters, state
// strings, command replies and captured log text. Relay bundles the fakes into a TurnAllocation
// while keeping its own shares of them. The transport tests hand that allocation straight to a
// RelayTransport. The TurnKeys tests place the same parts in a TurnRelay record on a Device, drive
// it with the text of a set command, and then look at the device, the fake host and the log.
const common::SocketAddress kServer{common::IpAddress::v4({127, 0, 0, 1}), 3478};
const common::SocketAddress kRelayed{common::IpAddress::v4({127, 0, 0, 1}), 50000};
const common::SocketAddress kPeer{common::IpAddress::v4({10, 0, 0, 7}), 4000};

// A relay connection whose sends fail as told.
class FakeRelayConnection final : public RelayConnection {
 public:
  // Stays in force until reset, so each send fails the same way while it is set.
  std::optional<RelayError> fail_with;
  int closes = 0;
  common::Result<uint32_t, RelayError> send_to(std::span<const uint8_t> d,
                                               const common::SocketAddress&) override {
    if (fail_with) return common::fail(*fail_with);
    return static_cast<uint32_t>(d.size());
  }
  // Fails at once whatever the timeout, so a test never waits here and no datagram arrives.
  common::Result<UDPSocket::Received, RelayError> recv_from(std::span<uint8_t>,
                                                            common::Millis) override {
    return common::fail(RelayError{RelayError::Kind::Other, {}, "timed out"});
  }
  // Succeeds on a repeated call too, so only the counter shows whether a caller closed twice.
  common::Result<void, RelayError> close() override {
    ++closes;
    return {};
  }
};
class FakeClient final : public TurnClient {
 public:
  int closes = 0;
  common::Result<void, RelayError> close() override {
    ++closes;
    return {};
  }
};
class FakeRuntime final : public TurnRuntime {
 public:
  // Outlives the runtime, which its last holder drops.
  std::shared_ptr<int> shutdowns = std::make_shared<int>(0);
  void shutdown_background() override { ++*shutdowns; }
};

// Holds its own share of each fake, which lets a test read the counters after the transport has
// let go. That share also counts as a holder of the runtime, so tests about the runtime's shutdown
// reset it first.
struct Relay {
  std::shared_ptr<FakeRelayConnection> conn = std::make_shared<FakeRelayConnection>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  TurnAllocation allocation() const { return {runtime, client, conn, kRelayed}; }
};

TEST(RelayTransport, SendErrorsSetTheRelayState) {
  struct Case {
    const char* name;
    RelayError error;
    const char* state;
  };
  // The errno decides when there is one: ENETUNREACH leaves the relay usable, EPERM does not.
  // Without an errno, the 437 text is told apart from other I/O texts.
  const std::vector<Case> cases = {
      {"unreachable network keeps it valid", {RelayError::Kind::Io, ENETUNREACH, "unreachable"},
       "valid"},
      {"another system error", {RelayError::Kind::Io, EPERM, "denied"}, "invalid"},
      {"allocation mismatch", {RelayError::Kind::Io, {}, "437: Allocation Mismatch"},
       "alloc_failed"},
      {"another I/O text", {RelayError::Kind::Io, {}, "refresh timed out"}, "invalid"},
      {"another error", {RelayError::Kind::Other, {}, "closed"}, "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    RelayTransport transport(relay.allocation());
    // Puts the state at "invalid" first, so the row expecting "valid" proves that ENETUNREACH sets
    // it, not merely that a new transport starts there.
    relay.conn->fail_with = RelayError{RelayError::Kind::Other, {}, "first"};
    (void)transport.send_to(common::as_bytes("x"), kPeer);  // starts from "invalid"
    relay.conn->fail_with = c.error;
    // A failed send is reported as 0 bytes; the cause shows only in relay_state().
    EXPECT_EQ(transport.send_to(common::as_bytes("x"), kPeer), 0u);
    EXPECT_EQ(transport.relay_state(), c.state);
    relay.conn->fail_with.reset();
    // Two bytes go through once the fake stops failing, yet the state still tells of the last
    // error: only errors move it here.
    EXPECT_EQ(transport.send_to(common::as_bytes("xy"), kPeer), 2u);
    EXPECT_EQ(transport.relay_state(), c.state) << "a success leaves the state";
  }
}

TEST(RelayTransport, CloseTwiceAndASharedRuntimeKept) {
  Relay relay;
  auto transport = std::make_shared<RelayTransport>(relay.allocation());
  // Taken before Relay's own share is dropped, so two holders remain: the transport and this one.
  // Closing the transport must then leave the runtime alone.
  std::shared_ptr<TurnRuntime> other_holder = relay.runtime;
  relay.runtime.reset();
  transport->close();
  EXPECT_EQ(relay.client->closes, 1);
  EXPECT_EQ(relay.conn->closes, 1);
  auto* runtime = static_cast<FakeRuntime*>(other_holder.get());
  EXPECT_EQ(*runtime->shutdowns, 0) << "another holder keeps the runtime running";
  // The second close must not reach the client again, so its count stays at 1.
  transport->close();
  EXPECT_EQ(relay.client->closes, 1);
  EXPECT_EQ(transport->relay_state(), "invalid");
  // A closed transport still accepts calls: sending yields 0 bytes and receiving yields an error,
  // although the fake connection itself would still take the datagram.
  EXPECT_EQ(transport->send_to(common::as_bytes("x"), kPeer), 0u);
  std::vector<uint8_t> buffer(16);
  EXPECT_FALSE(transport->recv_from(buffer).has_value());

  Relay sole;
  RelayTransport last(sole.allocation());
  // Copied out first, because after the next line the transport holds the last share and closing
  // it may destroy the runtime along with its pointer to the counter.
  const auto shutdowns = sole.runtime->shutdowns;
  sole.runtime.reset();
  last.close();
  EXPECT_EQ(*shutdowns, 1);
}

// Refuses each allocation and counts the attempts. Its error text differs from the one the test
// expects, which shows that allocate_blocking answers with its own message instead of passing this
// one on.
class NoAllocator final : public TurnAllocator {
 public:
  int calls = 0;
  common::Result<TurnAllocation> allocate(const common::SocketAddress&, const std::string&,
                                          const common::SecretBytes&, const TurnTimings&) override {
    ++calls;
    return common::fail("Alloc Failed: 401: Unauthorized");
  }
};

TEST(TurnRelayRecord, AllocateChecksTheRecordFirst) {
  struct Case {
    bool user, password, server;
    const char* error;
  };
  // Each of the first three rows leaves out one field and must fail by name. The last has them
  // all, so its error comes from the allocator's refusal.
  const std::vector<Case> cases = {
      {false, true, true, "TURN username must be set."},
      {true, false, true, "TURN password must be set."},
      {true, true, false, "TURN server must be set."},
      {true, true, true, "turn: Allocate failed."},
  };
  for (const Case& c : cases) {
    auto record = TurnRelay::make();
    if (c.user) TurnRelay::set_username(*record, "");  // empty passes the check
    if (c.password) TurnRelay::set_password(*record, "");
    if (c.server) TurnRelay::set_server(*record, kServer);
    NoAllocator allocator;
    auto r = TurnRelay::allocate_blocking(*record, allocator);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    // A record that lacks a field must be turned down before the allocator is asked: 0 calls for
    // the first three rows, 1 for the last.
    EXPECT_EQ(allocator.calls, c.user && c.password && c.server ? 1 : 0);
  }
}

class TurnKeys : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: clock and random must stay above
  // device, and log above scope, since the later ones are built from them.
  common::FakeClock clock;
  common::DeterministicRandom random{21};
  std::shared_ptr<common::RwLock<Device>> device =
      std::make_shared<common::RwLock<Device>>(std::in_place, "wg0", 1420, clock, random);
  testing::FakeApiHost host;
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope{log, common::log::Level::Debug};

  // Bodies bring their own final newline, so the one added here makes the blank line at the end:
  // "enable_turn=true\n" becomes "set=1\nenable_turn=true\n\n".
  std::string set(const std::string& body) {
    return testing::api_call(*device, "set=1\n" + body + "\n", &host).text;
  }
  // Fills a record as a finished allocation would leave it, without an allocator. The inner block
  // releases the write guard before the record is handed to the device.
  void install_allocation(const Relay& relay) {
    auto record = TurnRelay::make();
    {
      auto r = record->write();
      r->runtime = relay.runtime;
      r->client = relay.client;
      r->relay_conn = relay.conn;
      r->relayed_addr = kRelayed;
    }
    device->write()->set_turn_admin(std::make_shared<TurnAdmin>(record));
  }
};

TEST_F(TurnKeys, EnableTurnSwitchesTheRelayedTransportOnAndOff) {
  Relay relay;
  install_allocation(relay);
  EXPECT_EQ(set("enable_turn=true\n"), "errno=0\n\n");
  {
    // The block ends the read guard before the next command, which has to change this same device.
    auto d = device->read();
    ASSERT_TRUE(d->turn_socket());
    EXPECT_EQ(d->turn_socket()->kind(), UDPSocket::Kind::Relayed);
    EXPECT_EQ(*d->relayed_ip().read(), kRelayed.ip());
    EXPECT_EQ(*d->relayed_port().read(), kRelayed.port());
    EXPECT_EQ(d->turn_listen_port(), kRelayed.port());
    // The client has moved out of the record into the transport, so a single owner is left to
    // close it.
    EXPECT_FALSE(d->turn_admin()->read()->get()->read()->client) << "handed over";
  }
  EXPECT_EQ(host.turn_handlers, 1u);
  EXPECT_EQ(host.heartbeats, 1u);

  EXPECT_EQ(set("enable_turn=false\n"), "errno=0\n\n");
  auto d = device->read();
  EXPECT_FALSE(d->turn_socket());
  // The host receives the transport that was taken off the device. The connection's single close
  // and the "invalid" state show that it was really closed, not just dropped.
  ASSERT_EQ(host.closed.size(), 1u);
  EXPECT_EQ(relay.conn->closes, 1);
  EXPECT_EQ(host.closed[0]->relay_state(), "invalid");
  EXPECT_FALSE(d->turn_admin()->read()->get()->read()->relay_conn) << "a new empty record";
}

TEST_F(TurnKeys, EnableTurnEdgeCases) {
  // A record without an allocation: accepted, logged.
  device->write()->set_turn_admin(std::make_shared<TurnAdmin>(TurnRelay::make()));
  // Success is reported although nothing was switched on; the log line is the only sign.
  EXPECT_EQ(set("enable_turn=true\n"), "errno=0\n\n");
  EXPECT_TRUE(log->contains("Client not set!"));
  // Off without a transport: no close thread, still a new record.
  auto before = device->read()->turn_admin();
  EXPECT_EQ(set("enable_turn=false\n"), "errno=0\n\n");
  EXPECT_TRUE(host.closed.empty());
  EXPECT_NE(device->read()->turn_admin(), before);
  // A thread that does not start: the TURN side is stopped, 22.
  Relay relay;
  install_allocation(relay);
  // The allocation itself is good here, so the 22 can only come from the refused thread. The
  // switch must then be undone: no socket stays on the device and the connection is closed once.
  host.refuse_threads = true;
  EXPECT_EQ(set("enable_turn=true\n"), "errno=22\n\n");
  EXPECT_FALSE(device->read()->turn_socket());
  EXPECT_EQ(relay.conn->closes, 1);
}

TEST_F(TurnKeys, StunCredentialKeys) {
  struct Case {
    const char* name;
    std::string body;
    const char* reply;
    const char* logged;
  };
  // The rows fix an order within one command: a non-empty username, then a non-empty password,
  // then the request. With that order kept, a device without a socket still answers 0 and just
  // logs it.
  const std::vector<Case> cases = {
      {"empty user", "stun_creds_username=\n", "errno=22\n\n", "user empty"},
      {"password first", "stun_creds_password=p\n", "errno=22\n\n",
       "Must set stun_creds_user before password"},
      {"empty password", "stun_creds_username=u\nstun_creds_password=\n", "errno=22\n\n",
       "pass empty"},
      {"request without credentials", "stun_request=127.0.0.1:3478\n", "errno=22\n\n",
       "Must set stun_creds_user and stun_creds_pass before request"},
      {"credentials do not outlive their command", "stun_request=127.0.0.1:3478\n",
       "errno=22\n\n", nullptr},
      {"no socket yet: accepted",
       "stun_creds_username=u\nstun_creds_password=secret-pw\nstun_request=127.0.0.1:3478\n",
       "errno=0\n\n", "Network socket not yet available"},
      {"a bad address", "stun_request=nowhere\n", "errno=22\n\n", "Invalid stun_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by the rows, so an earlier row's text could otherwise satisfy this row's
    // check.
    log->clear();
    // This row needs an earlier command that sets valid credentials; its own body, sent next as a
    // separate command, must still get 22.
    if (std::string(c.name) == "credentials do not outlive their command") {
      EXPECT_EQ(set("stun_creds_username=u\nstun_creds_password=p\n"), "errno=0\n\n");
    }
    EXPECT_EQ(set(c.body), c.reply);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log->contains(c.logged));
    }
    // The password appears in one row only, but a set command must not write it to the log at any
    // level captured, Debug included.
    EXPECT_FALSE(log->contains("secret-pw"));
  }
}

TEST_F(TurnKeys, StunRequestThroughARelayedSocketUsesTheCredentialsUp) {
  auto network = std::make_shared<testing::MemoryNetwork>();
  auto relayed = std::make_shared<testing::FakeUdpSocket>(
      network, common::SocketAddress{common::IpAddress::v4({10, 0, 0, 1}), 51820},
      UDPSocket::Kind::Relayed);
  device->write()->set_transports(relayed, nullptr);
  // The request line is given twice on purpose: once the first has used the credentials up, the
  // second stands as a request without any, which is answered with 22.
  EXPECT_EQ(set("stun_creds_username=u\nstun_creds_password=p\nstun_request=127.0.0.1:3478\n"
                "stun_request=127.0.0.1:3478\n"),
            "errno=22\n\n");
  EXPECT_TRUE(network->sent().empty());
}

TEST_F(TurnKeys, StunRequestGoesOutAndIsRecorded) {
  auto network = std::make_shared<testing::MemoryNetwork>();
  auto direct = std::make_shared<testing::FakeUdpSocket>(
      network, common::SocketAddress{common::IpAddress::v4({10, 0, 0, 1}), 51820},
      UDPSocket::Kind::Direct);
  device->write()->set_transports(direct, nullptr);
  EXPECT_EQ(set("stun_creds_username=u\nstun_creds_password=p\nstun_request=127.0.0.1:3478\n"),
            "errno=0\n\n");
  ASSERT_EQ(network->sent().size(), 1u);
  auto d = device->read();
  // One request leaves an entry in three maps. The responses map has one as well, although no
  // reply is delivered in this test.
  EXPECT_EQ(d->stun().stun_servers_requested.read()->count(kServer), 1u);
  EXPECT_EQ(d->stun().stun_requests_by_ip.read()->count(kServer.ip()), 1u);
  EXPECT_EQ(d->stun().stun_server_responses.read()->count(kServer), 1u);
}

// A request's time is kept before it leaves, so a reply that beats the
// sending thread still finds it; a send that fails fails its line (the
// command ends there) and leaves the earlier times as they were.
TEST_F(TurnKeys, AStunRequestIsTimedBeforeItLeavesAndAFailedSendFailsTheLine) {
  // Differs from kServer in its IP and not just its port, so the map keyed by IP can tell the two
  // apart as well.
  const common::SocketAddress other = *common::SocketAddress::parse("127.0.0.2:3478");
  auto socket = std::make_shared<testing::StunWatchingSocket>(device->read()->stun(), clock);
  device->write()->set_transports(socket, nullptr);
  const std::string creds = "stun_creds_username=u\nstun_creds_password=p\n";
  const std::string to_server = "stun_request=127.0.0.1:3478\n";
  const std::string to_other = "stun_request=127.0.0.2:3478\n";
  // The time of the first row's request. The later rows expect it to survive their failures, so
  // the rows share one device and must run in this order.
  const common::WallTime first = clock.wall_now();
  struct Case {
    const char* name;
    bool fail;
    std::string body;
    const char* reply;
    size_t sends;  // by this command
    std::optional<common::WallTime> server_time, other_time;  // kept afterwards
  };
  const std::vector<Case> cases = {
      {"sent: timed as it left", false, creds + to_server, "errno=0\n\n", 1, first,
       std::nullopt},
      {"failed: the earlier time stays, the next line is not read", true,
       creds + to_server + to_other, "errno=5\n\n", 1, first, std::nullopt},
      {"failed to a new server: no time kept", true, creds + to_other, "errno=5\n\n", 1,
       first, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->clear();
    socket->fail = c.fail;
    // The socket's list grows across rows, so this is the index of the current command's first
    // send: 0 in the first row, 1 in the second.
    const size_t before = socket->seen.size();
    const common::WallTime sent_at = clock.wall_now();
    EXPECT_EQ(set(c.body), c.reply);
    // Must stop the test on a mismatch, since the next checks index the list. The second row has
    // two request lines but adds one entry, because the failure ends the command.
    ASSERT_EQ(socket->seen.size(), before + c.sends);
    // What a reply would have found while the request was on its way.
    EXPECT_EQ(socket->seen[before].requested, sent_at);
    // Holds for the failing rows too: the new time is in both maps during the send and is taken
    // back afterwards. In the third row the other server has a time here and none below.
    EXPECT_EQ(socket->seen[before].by_ip, sent_at);
    EXPECT_EQ(log->contains("Failed to send STUN request"), c.fail);
    auto d = device->read();
    // Copies the map, so the lock is held for this statement only and the lookups below see one
    // unchanging snapshot.
    const auto requested = *d->stun().stun_servers_requested.read();
    const auto by_ip = *d->stun().stun_requests_by_ip.read();
    // A missing key becomes nullopt to match the table; at() alone would throw.
    EXPECT_EQ(requested.contains(kServer) ? std::optional(requested.at(kServer)) : std::nullopt,
              c.server_time);
    EXPECT_EQ(requested.contains(other) ? std::optional(requested.at(other)) : std::nullopt,
              c.other_time);
    EXPECT_EQ(by_ip.contains(kServer.ip()) ? std::optional(by_ip.at(kServer.ip())) : std::nullopt,
              c.server_time);
    EXPECT_EQ(by_ip.contains(other.ip()) ? std::optional(by_ip.at(other.ip())) : std::nullopt,
              c.other_time);
  }
}

// The allocation's runtime thread "turn_rt" cannot start: the allocation
// fails with its own text, and nothing ends the process.
TEST(TurnRelayDeathTest, ARuntimeThatCannotStartFailsTheAllocation) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  // The body runs in a child process, so refusing threads does not touch the other tests. All
  // three fields are set to get past the record's own checks and reach the real allocator. The
  // exit code carries the verdict: 2 if threads could not be refused, 1 if the error text is wrong
  // or a runtime was left in the record, 0 if all is as expected.
  EXPECT_EXIT(
      {
        common::RwLock<TurnRelay> record;
        TurnRelay::set_username(record, "user");
        TurnRelay::set_password(record, "secret");
        TurnRelay::set_server(record, common::SocketAddress::parse("127.0.0.1:3478").value());
        if (!common::testing::refuse_new_threads()) std::_Exit(2);
        device_unix::UnixTurnAllocator allocator;
        const auto r = TurnRelay::allocate_blocking(record, allocator);
        std::_Exit(!r && r.error().message == "turn: Cannot start RT." && !record.read()->runtime
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace glenwick::device
