#include "daemon/src/session/connect_thread.h"

#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "daemon/tests/session/connect_thread_rig.h"

namespace wendral::session {
namespace {

using testing::Rig;
using testing::valid_config;

using namespace std::chrono_literals;
using Cmd = ConnectThreadCommand;
using Ev = ConnectThreadEvent::Type;
using State = ConnectThreadState;

TEST(ConnectThread, CommandByStateTable) {
  const struct {
    State from;
    Cmd::Type command;
    std::vector<Ev> events;
    State to;
  } cases[] = {
      {State::None, Cmd::Type::StartVpn, {Ev::InvalidState}, State::None},
      {State::None, Cmd::Type::StopVpn, {Ev::InvalidState}, State::None},
      {State::None, Cmd::Type::GetNetworkInfo, {Ev::InvalidState}, State::None},
      {State::Configured, Cmd::Type::StartVpn, {Ev::VpnStarting}, State::VpnStarting},
      {State::Configured, Cmd::Type::StopVpn, {Ev::InvalidState}, State::Configured},
      {State::Configured, Cmd::Type::GetNetworkInfo, {Ev::InvalidState}, State::Configured},
      {State::VpnStarting, Cmd::Type::StartVpn, {Ev::InvalidState}, State::VpnStarting},
      {State::VpnStarting, Cmd::Type::StopVpn, {Ev::VpnStopping, Ev::VpnStopped},
       State::VpnStopped},
      {State::VpnStarted, Cmd::Type::StartVpn, {Ev::InvalidState}, State::VpnStarted},
      {State::VpnStarted, Cmd::Type::StopVpn, {Ev::VpnStopping, Ev::VpnStopped},
       State::VpnStopped},
      {State::VpnStopped, Cmd::Type::StartVpn, {Ev::VpnStarting}, State::VpnStarting},
      {State::VpnStopped, Cmd::Type::StopVpn, {Ev::InvalidState}, State::VpnStopped},
      {State::VpnStopped, Cmd::Type::GetNetworkInfo, {Ev::InvalidState}, State::VpnStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} + command {}", state_name(c.from), int(c.command)));
    Rig rig;
    rig.reach(c.from);
    ASSERT_EQ(rig.thread().state(), c.from);
    rig.send(c.command);
    std::vector<Ev> seen;
    for (size_t i = 0; i < c.events.size(); ++i) {
      auto e = rig.next();
      if (e) seen.push_back(e->type);
    }
    EXPECT_EQ(seen, c.events);
    EXPECT_TRUE(rig.quiet());
    EXPECT_EQ(rig.thread().state(), c.to);
  }
}

// A refused StartVpn or StopVpn says why in its warning and in its event (the
// main loop tells the operator); a GetNetworkInfo without a VPN says nothing.
TEST(ConnectThread, RefusalsNameTheStateInTheirWarningAndEvent) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  Rig rig;
  rig.send(Cmd::Type::StartVpn);
  EXPECT_EQ(rig.next(), ConnectThreadEvent::with_text(Ev::InvalidState,
                                                      "Cannot start VPN as state is None"));
  rig.reach(State::Configured);
  rig.send(Cmd::Type::StopVpn);
  EXPECT_EQ(rig.next(), ConnectThreadEvent::with_text(Ev::InvalidState,
                                                      "Cannot stop VPN as state is Configured"));
  rig.send(Cmd::Type::GetNetworkInfo);
  EXPECT_EQ(rig.next(), ConnectThreadEvent::of(Ev::InvalidState));
  EXPECT_TRUE(sink->contains("Cannot start VPN as state is None"));
  EXPECT_TRUE(sink->contains("Cannot stop VPN as state is Configured"));
  // Setting the state to its current value writes no line: one per change.
  EXPECT_EQ(sink->count("Connect thread state None => Configured"), 1u);
  EXPECT_EQ(sink->count("=> Configured"), 1u);
}

TEST(ConnectThread, ConfigSetReportsAChangeOfServerUserOrToken) {
  Rig rig;
  rig.send(Cmd::set_config(valid_config()));
  auto e = rig.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, ConnectThreadEvent::config_set(false));  // the first one never changes

  const struct {
    const char* what;
    void (*change)(ipc::Config&);
    bool changed;
  } cases[] = {
      {"hostname", [](ipc::Config& c) { c.hostname = "node-b"; }, false},
      {"port", [](ipc::Config& c) { c.local_listen_port = 5000; }, false},
      {"mtu", [](ipc::Config& c) { c.mtu = 1300; }, false},
      {"flags", [](ipc::Config& c) { c.use_dns_over_https = false; }, false},
      {"level", [](ipc::Config& c) { c.logging_level = "Debug"; }, false},
      {"server", [](ipc::Config& c) { c.server = "https://other.example"; }, true},
      {"username", [](ipc::Config& c) { c.username = "bob@example.com"; }, true},
      {"token", [](ipc::Config& c) { c.auth_token = std::string(40, 'a'); }, true},
  };
  for (const auto& c : cases) {
    // Each case starts again from the first configuration.
    rig.send(Cmd::set_config(valid_config()));
    ASSERT_TRUE(rig.next());
    ipc::Config changed = valid_config();
    c.change(changed);
    rig.send(Cmd::set_config(changed));
    e = rig.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, ConnectThreadEvent::config_set(c.changed)) << c.what;
  }

  ipc::Config invalid = valid_config();
  invalid.mtu = 10;
  rig.send(Cmd::set_config(invalid));
  EXPECT_EQ(rig.until(Ev::ConfigInvalid), std::vector<Ev>{Ev::ConfigInvalid});
  EXPECT_EQ(rig.thread().state(), State::Configured);
}

TEST(ConnectThread, InvalidConfigWhileStartedKeepsTheState) {
  Rig rig;
  rig.reach(State::VpnStarted);
  ipc::Config invalid = valid_config();
  invalid.server = "";
  rig.send(Cmd::set_config(invalid));
  EXPECT_EQ(rig.until(Ev::ConfigInvalid), std::vector<Ev>{Ev::ConfigInvalid});
  EXPECT_EQ(rig.thread().state(), State::VpnStarted);
}

// A SetConfig while the VPN runs leaves it running (and ticked) under
// Configured; the next StartVpn stops it before the new start, so no VPN is
// ever ticked with another start's session.
TEST(ConnectThread, StartAfterConfigChangeStopsTheRunningVpnFirst) {
  Rig rig;
  rig.reach(State::VpnStarted);
  rig.send(Cmd::set_config(valid_config("bob")));
  EXPECT_EQ(rig.until(Ev::ConfigSet), std::vector<Ev>{Ev::ConfigSet});
  EXPECT_EQ(rig.thread().state(), State::Configured);
  const size_t ticks_before = rig.ticks().size();
  // Still ticked.
  EXPECT_TRUE(Rig::eventually([&] { return rig.ticks().size() > ticks_before; }));
  rig.send(Cmd::Type::StopVpn);
  EXPECT_EQ(rig.until(Ev::InvalidState), std::vector<Ev>{Ev::InvalidState});

  rig.send(Cmd::Type::StartVpn);
  EXPECT_EQ(rig.until(Ev::VpnStarting), std::vector<Ev>{Ev::VpnStarting});
  EXPECT_EQ(rig.stops(), (std::vector<std::pair<SessionHandle, VpnHandle>>{{1, 1}}));
  rig.release(1, 2, 2);
  EXPECT_EQ(rig.until(Ev::VpnStarted), std::vector<Ev>{Ev::VpnStarted});
  EXPECT_EQ(rig.started_usernames(),
            (std::vector<std::string>{"alice@example.com", "bob@example.com"}));
  for (const auto& [s, v] : rig.ticks()) EXPECT_EQ(s, v);  // never a mixed pair
}

// StopVpn during a start, then StartVpn: the second start thread waits for
// the first to end; what the first published is stopped, without events.
TEST(ConnectThread, OverlappingStartWaitsForTheEarlierThread) {
  Rig rig;
  rig.reach(State::VpnStarting);
  rig.send(Cmd::Type::StopVpn);
  EXPECT_EQ(rig.until(Ev::VpnStopped), (std::vector<Ev>{Ev::VpnStopping, Ev::VpnStopped}));
  rig.send(Cmd::Type::StartVpn);
  EXPECT_EQ(rig.until(Ev::VpnStarting), std::vector<Ev>{Ev::VpnStarting});
  EXPECT_TRUE(rig.quiet());
  EXPECT_EQ(rig.starts(), 1u);  // still only the first

  rig.release(0, 1, 1);
  auto second = rig.start_script(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(rig.stops(), (std::vector<std::pair<SessionHandle, VpnHandle>>{{1, 1}}));
  EXPECT_EQ(rig.thread().state(), State::VpnStarting);
  rig.release(1, 2, 2);
  EXPECT_EQ(rig.until(Ev::VpnStarted), std::vector<Ev>{Ev::VpnStarted});
  EXPECT_EQ(rig.thread().state(), State::VpnStarted);
}

TEST(ConnectThread, LateStartHasWhatItPublishedStopped) {
  const struct {
    const char* leave;  // how the state leaves VpnStarting
    std::vector<Ev> events;
    State after;
  } cases[] = {
      {"StopVpn", {Ev::VpnStopping, Ev::VpnStopped}, State::VpnStopped},
      {"SetConfig", {Ev::ConfigSet}, State::Configured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leave);
    Rig rig;
    rig.reach(State::VpnStarting);
    if (std::string_view(c.leave) == "StopVpn") {
      rig.send(Cmd::Type::StopVpn);
    } else {
      rig.send(Cmd::set_config(valid_config()));
    }
    EXPECT_EQ(rig.until(c.events.back()), c.events);
    rig.release(0, 3, 4);
    EXPECT_TRUE(Rig::eventually([&] { return !rig.stops().empty(); }));
    EXPECT_EQ(rig.stops(), (std::vector<std::pair<SessionHandle, VpnHandle>>{{3, 4}}));
    EXPECT_TRUE(rig.quiet());  // joined without an event
    EXPECT_EQ(rig.thread().state(), c.after);
  }
}

TEST(ConnectThread, FailedStartEndsConfiguredWithNothingLeft) {
  const struct {
    SessionHandle session;
    VpnHandle vpn;
  } cases[] = {{0, 0}, {5, 0}};  // the second left a session without a VPN
  for (const auto& c : cases) {
    Rig rig;
    rig.reach(State::VpnStarting);
    rig.release(0, c.session, c.vpn);
    EXPECT_EQ(rig.until(Ev::VpnStartFailed), std::vector<Ev>{Ev::VpnStartFailed});
    EXPECT_EQ(rig.thread().state(), State::Configured);
    EXPECT_TRUE(rig.ticks().empty());
    if (c.session != 0) {
      EXPECT_EQ(rig.stops(), (std::vector<std::pair<SessionHandle, VpnHandle>>{{5, 0}}));
    }
  }
}

TEST(ConnectThread, TerminateMidStartWaitsThenStopsWhatItPublished) {
  Rig rig;
  rig.reach(State::VpnStarting);
  rig.send(Cmd::Type::Terminate);
  EXPECT_EQ(rig.until(Ev::Terminating), std::vector<Ev>{Ev::Terminating});
  EXPECT_EQ(rig.thread().state(), State::Terminating);
  rig.release(0, 7, 8);
  // The thread ends: the event channel closes and nothing follows Terminating.
  EXPECT_FALSE(rig.next());
  EXPECT_EQ(rig.stops(), (std::vector<std::pair<SessionHandle, VpnHandle>>{{7, 8}}));
}

TEST(ConnectThread, NetworkInfoAnswersOnlyWithAVpnAndValidStatistics) {
  Rig rig;
  rig.reach(State::VpnStarted);
  rig.set_network_info(std::nullopt);  // statistics not valid
  rig.send(Cmd::Type::GetNetworkInfo);
  EXPECT_TRUE(rig.quiet());
  rig.set_network_info(R"({"local":{},"peers":[]})");
  rig.send(Cmd::Type::GetNetworkInfo);
  auto e = rig.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, ConnectThreadEvent::with_text(Ev::NetworkInfo, R"({"local":{},"peers":[]})"));
}

TEST(ConnectThread, SpawnFailureStaysStartingAndCanBeStopped) {
  Rig rig(/*spawn_fails=*/true);
  rig.reach(State::VpnStarting);
  EXPECT_TRUE(rig.quiet());
  EXPECT_EQ(rig.thread().state(), State::VpnStarting);
  rig.send(Cmd::Type::StopVpn);
  EXPECT_EQ(rig.until(Ev::VpnStopped), (std::vector<Ev>{Ev::VpnStopping, Ev::VpnStopped}));
}

// The body on the test's own thread with a fake clock: each pass's command
// wait is 250 ms less the whole previous pass, at least 10 ms.
TEST(ConnectThread, PacingFollowsThePassLength) {
  common::FakeClock clock;
  struct Pass {
    common::Nanos wait_used;  // of the time-out, before the command (or all of it)
    std::optional<Cmd> command;
  };
  std::deque<Pass> script = {
      {100ms, Cmd::set_config(valid_config())},  // + tick 10 ms + sleep 40 ms
      {std::chrono::nanoseconds(-1), std::nullopt},  // the whole time-out
      {std::chrono::nanoseconds(-1), std::nullopt},
      {300ms, std::nullopt},  // a pass longer than 250 ms
      {std::chrono::nanoseconds(-1), Cmd::of(Cmd::Type::Terminate)},
  };
  std::vector<common::Nanos> waits;
  ConnectThreadServices s;
  s.clock = &clock;
  s.run_message_thread = false;
  s.sleep = [&](common::Nanos d) { clock.advance(d); };
  int ticks = 0;
  s.tick = [&](SessionHandle, VpnHandle) { ++ticks; };
  s.stop_vpn = [](VpnStartCells&) {};
  auto events = std::make_shared<EventChannel>();
  auto state = std::make_shared<StateWord>(0);
  connect_thread_main(
      [&](common::Nanos wait) -> std::optional<Cmd> {
        waits.push_back(wait);
        if (script.empty()) return Cmd::of(Cmd::Type::Terminate);
        Pass p = std::move(script.front());
        script.pop_front();
        clock.advance(p.wait_used.count() < 0 ? wait : p.wait_used);
        clock.advance(10ms);  // handling the command
        return p.command;
      },
      events, state, s);
  // 100 ms waiting + 10 ms handling + 40 ms sleep leave 100 ms; so does a
  // whole 100 ms wait; a 300 ms pass leaves the 10 ms floor.
  EXPECT_EQ(waits, (std::vector<common::Nanos>{250ms, 100ms, 100ms, 100ms, 10ms}));
  EXPECT_EQ(ticks, 0);  // no VPN, no tick
  EXPECT_EQ(next_command_wait(-5ms), 250ms);
  EXPECT_EQ(next_command_wait(249ms), 1ms);
  EXPECT_EQ(next_command_wait(250ms), 10ms);
}

}  // namespace
}  // namespace wendral::session
