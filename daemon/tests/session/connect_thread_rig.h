#pragma once
// The connect thread with a scripted VPN start thread, a counting tick, a
// recording stop, a settable network-information answer and (optionally) a
// message slot; no registry is touched. Shared by the connect-thread and the
// main-loop tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync.h"
#include "daemon/src/session/connect_thread.h"

namespace wendral::session::testing {

using namespace std::chrono_literals;
using Cmd = ConnectThreadCommand;
using Ev = ConnectThreadEvent::Type;
using State = ConnectThreadState;

inline ipc::Config valid_config(std::string user = "alice") {
  ipc::Config c;
  c.username = std::move(user) + "@example.com";
  c.hostname = "node-a";
  return c;
}

// A VPN start thread whose outcome the test writes and releases: it waits for
// the release (at most ten seconds), then publishes the session and the VPN
// and sets done.
struct ScriptedStart {
  SessionHandle session = 0;
  VpnHandle vpn = 0;
  std::atomic<bool> released{false};
};

// The connect thread with a scripted start thread, a counting tick, a
// recording stop and a network-information source; no registry is touched.
struct RigOptions {
  bool spawn_fails = false;
  // Runs the message thread over the rig's own slot (say()).
  bool messages = false;
  // Decides each start at once: (session, VPN) by the start's index.
  std::function<std::pair<SessionHandle, VpnHandle>(size_t)> outcome;
  std::chrono::milliseconds outcome_delay{0};  // before an outcome is published
  // The failure line start i leaves in the cells when it has no VPN (none:
  // an empty line).
  std::function<std::string(size_t)> failure;
  // Told through the cells by start i before its outcome, when set and not
  // empty.
  std::function<std::string(size_t)> unreachable;
  // The thread's clock (paces its command waits); none: the system's.
  const common::Clock* clock = nullptr;
};

class Rig {
 public:
  static RigOptions options_with(bool spawn_fails) {
    RigOptions o;
    o.spawn_fails = spawn_fails;
    return o;
  }
  explicit Rig(bool spawn_fails = false) : Rig(options_with(spawn_fails)) {}
  explicit Rig(RigOptions options) {
    const bool spawn_fails = options.spawn_fails;
    ConnectThreadServices s;
    s.sleep = [](common::Nanos) { std::this_thread::sleep_for(1ms); };
    if (options.clock != nullptr) s.clock = options.clock;
    s.run_message_thread = options.messages;
    s.message.poll = 2ms;
    s.message.take = [this](SessionHandle) { return std::exchange(*slot_.lock(), std::nullopt); };
    outcome_ = options.outcome;
    outcome_delay_ = options.outcome_delay;
    failure_ = options.failure;
    unreachable_ = options.unreachable;
    s.spawn_start = [this, spawn_fails](ipc::Config config, std::shared_ptr<VpnStartCells> cells)
        -> common::Result<std::thread> {
      if (spawn_fails) return common::fail("Resource temporarily unavailable");
      auto script = std::make_shared<ScriptedStart>();
      std::string failure;
      std::string unreachable;
      {
        auto g = scripts_.lock();
        if (failure_) failure = failure_(g->size());
        if (unreachable_) unreachable = unreachable_(g->size());
        if (outcome_) {
          std::tie(script->session, script->vpn) = outcome_(g->size());
          script->released = true;
        }
        g->push_back(script);
        started_usernames_.lock()->push_back(config.username);
      }
      return std::thread([script, cells, delay = outcome_delay_, failure = std::move(failure),
                          unreachable = std::move(unreachable)] {
        if (!unreachable.empty()) cells->tell_unreachable(unreachable);
        std::this_thread::sleep_for(delay);
        // The outcome is written before the release, so read it after.
        for (int i = 0; i < 10'000 && !script->released.load(); ++i) {
          std::this_thread::sleep_for(1ms);
        }
        if (script->session != 0) cells->session_handle.store(script->session);
        if (script->vpn != 0) cells->vpn_handle.store(script->vpn);
        if (script->session == 0 || script->vpn == 0) cells->failure = failure;
        cells->vpn_start_done.store(true);
      });
    };
    s.tick = [this](SessionHandle sh, VpnHandle vh) {
      ticks_.lock()->push_back({sh, vh});
    };
    s.network_info = [this](SessionHandle, VpnHandle) { return *network_info_.lock(); };
    s.stop_vpn = [this](VpnStartCells& cells) {
      const SessionHandle sh = cells.session_handle.exchange(0);
      const VpnHandle vh = cells.vpn_handle.exchange(0);
      if (sh != 0 || vh != 0) stops_.lock()->push_back({sh, vh});
    };
    thread_ = ConnectThread::start(std::move(s));
  }

  void send(Cmd c) { thread_->send(std::move(c)); }
  void send(Cmd::Type t) { thread_->send(Cmd::of(t)); }

  // The next event within a minute (it comes within a pass or two, but the
  // thread may be slow to be scheduled), or none once the thread has ended.
  std::optional<ConnectThreadEvent> next() { return thread_->next_event(1min); }
  // The event types that arrive until `last` (included).
  std::vector<Ev> until(Ev last) {
    std::vector<Ev> seen;
    for (int i = 0; i < 20; ++i) {
      auto e = next();
      if (!e) break;
      seen.push_back(e->type);
      if (e->type == last) break;
    }
    return seen;
  }
  // No event within a few passes.
  bool quiet() { return !thread_->next_event(60ms); }

  // Polls `ok` until it holds (true) or a minute has passed (false): what the
  // thread does next may wait for a pass or for the scheduler, however long.
  static bool eventually(const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + 1min;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Start i's script once the thread has spawned it (VpnStarting goes out
  // before the spawn); none after a minute.
  std::shared_ptr<ScriptedStart> start_script(size_t i) {
    std::shared_ptr<ScriptedStart> script;
    (void)eventually([&] {
      auto g = scripts_.lock();
      if (g->size() > i) script = (*g)[i];
      return script != nullptr;
    });
    return script;
  }
  size_t starts() { return scripts_.lock()->size(); }
  void release(size_t i, SessionHandle s, VpnHandle v) {
    auto script = start_script(i);
    ASSERT_TRUE(script);
    script->session = s;
    script->vpn = v;
    script->released = true;
  }

  // Brings the thread into `state` the way the main loop would.
  void reach(State state) {
    if (state == State::None) return;
    send(Cmd::set_config(valid_config()));
    ASSERT_EQ(until(Ev::ConfigSet), std::vector<Ev>{Ev::ConfigSet});
    if (state == State::Configured) return;
    // VpnStarting is sent before the start thread is spawned: release the
    // start by its index, which waits for it.
    const size_t index = starts();
    send(Cmd::Type::StartVpn);
    ASSERT_EQ(until(Ev::VpnStarting), std::vector<Ev>{Ev::VpnStarting});
    if (state == State::VpnStarting) return;
    release(index, 1, 1);
    ASSERT_EQ(until(Ev::VpnStarted), std::vector<Ev>{Ev::VpnStarted});
    if (state == State::VpnStarted) return;
    send(Cmd::Type::StopVpn);
    ASSERT_EQ(until(Ev::VpnStopped), (std::vector<Ev>{Ev::VpnStopping, Ev::VpnStopped}));
  }

  std::vector<std::pair<SessionHandle, VpnHandle>> ticks() { return *ticks_.lock(); }
  std::vector<std::pair<SessionHandle, VpnHandle>> stops() { return *stops_.lock(); }
  std::vector<std::string> started_usernames() { return *started_usernames_.lock(); }
  void set_network_info(std::optional<std::string> json) { *network_info_.lock() = json; }
  ConnectThread& thread() { return *thread_; }
  // Leaves a text in the session's message slot.
  void say(std::string text) { *slot_.lock() = std::move(text); }
  // Releases every start so that stop() can join.
  ~Rig() {
    {
      auto scripts = scripts_.lock();  // named: it must outlive the loop
      for (auto& s : *scripts) s->released = true;
    }
    thread_.reset();
  }

 private:
  common::Mutex<std::vector<std::shared_ptr<ScriptedStart>>> scripts_;
  common::Mutex<std::vector<std::string>> started_usernames_;
  common::Mutex<std::vector<std::pair<SessionHandle, VpnHandle>>> ticks_;
  common::Mutex<std::vector<std::pair<SessionHandle, VpnHandle>>> stops_;
  common::Mutex<std::optional<std::string>> network_info_;
  common::Mutex<std::optional<std::string>> slot_;
  std::function<std::pair<SessionHandle, VpnHandle>(size_t)> outcome_;
  std::chrono::milliseconds outcome_delay_{0};
  std::function<std::string(size_t)> failure_;
  std::function<std::string(size_t)> unreachable_;
  std::unique_ptr<ConnectThread> thread_;
};

}  // namespace wendral::session::testing
