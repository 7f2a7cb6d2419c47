/*
 * Runs the VPN's lifecycle on one worker thread, driven by queued commands and reported through
 * queued events. Each pass takes at most one command, ticks a published VPN, collects a finished
 * start thread and sleeps briefly. Building a VPN happens on a separate start thread, which leaves
 * its session and VPN handles in shared cells; the worker judges the outcome after joining it. The
 * owning handle shares only the two channels and the state word with the worker, and ends it with
 * a Terminate command followed by a join.
 */
#include "daemon/src/session/connect_thread.h"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/thread.h"
#include "daemon/src/host/utils_unix_host.h"
#include "daemon/src/session/registered_vpn.h"
#include "daemon/src/vpn/network_info.h"

namespace wendral::session {

namespace log = common::log;
using Command = ConnectThreadCommand;
using Event = ConnectThreadEvent;
using State = ConnectThreadState;

// The switch has no default, so the compiler can warn about an enumerator without a name. The last
// return serves numbers outside the enum, which a cast from the raw state word could give.
std::string_view state_name(ConnectThreadState state) {
  switch (state) {
    case State::None: return "None";
    case State::Configured: return "Configured";
    case State::VpnStarting: return "VpnStarting";
    case State::VpnStarted: return "VpnStarted";
    case State::VpnStopping: return "VpnStopping";
    case State::VpnStopped: return "VpnStopped";
    case State::Terminating: return "Terminating";
  }
  return "Unknown";
}

std::string_view event_name(ConnectThreadEvent::Type type) {
  using T = Event::Type;
  switch (type) {
    case T::ConfigSet: return "ConfigSet";
    case T::ConfigInvalid: return "ConfigInvalid";
    case T::VpnStarting: return "VpnStarting";
    case T::VpnStarted: return "VpnStarted";
    case T::VpnStartFailed: return "VpnStartFailed";
    case T::VpnStopping: return "VpnStopping";
    case T::VpnStopped: return "VpnStopped";
    case T::VpnStopFailed: return "VpnStopFailed";
    case T::Terminating: return "Terminating";
    case T::SessionMessage: return "SessionMessage";
    case T::OpenUrl: return "OpenUrl";
    case T::AuthSucceeded: return "AuthSucceeded";
    case T::AuthFailed: return "AuthFailed";
    case T::NetworkInfo: return "NetworkInfo";
    case T::InvalidState: return "InvalidState";
    case T::ServiceUnreachable: return "ServiceUnreachable";
  }
  return "Unknown";
}

// Gives what is left of kCommandWait after a pass. If that were 100 ms, a pass of 30 ms would
// leave 70 ms, while one of 100 ms or more gets kMinCommandWait. A negative elapsed time gives the
// full wait.
std::chrono::milliseconds next_command_wait(common::Nanos elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  if (ms.count() < 0) return kCommandWait;
  return ms < kCommandWait ? kCommandWait - ms : kMinCommandWait;
}

namespace {

// Runs `use` on the session and the registered VPN under the sessions then
// the VPN table's write locks; a failed lookup is logged and skips it.
template <class Use>
void with_vpn(Registry& registry, SessionHandle s, VpnHandle v, std::string_view why, Use&& use) {
  // Sessions first, then VPNs: code that needs both tables must keep this order, or two threads
  // can block each other. Both locks are held while `use` runs, so other users of the tables wait
  // for it.
  auto sessions = registry.sessions.write(why, kConnectThreadTarget);
  if (s == 0 || s >= sessions->size()) {
    log::error(kLibTarget, "Session handle {} is invalid", s);
    return;
  }
  Session* session = (*sessions)[s].get();
  if (session == nullptr) {
    log::error(kLibTarget, "Session {} is None", s);
    return;
  }
  auto vpns = registry.vpns.write(why, kConnectThreadTarget);
  if (v == 0 || v >= vpns->size()) {
    log::error(kLibTarget, "VPN handle {} is invalid", v);
    return;
  }
  // A dynamic_cast of a null pointer is null as well, so an empty slot and an entry of another
  // type both end here.
  auto* vpn = dynamic_cast<RegisteredVpn*>((*vpns)[v].get());
  if (vpn == nullptr) {
    log::error(kLibTarget, "VPN {} is None", v);
    return;
  }
  use(*session, vpn->vpn());
}  // the VPN lock goes first

// Sets only the services the caller left empty, so single ones can be replaced. The defaults
// capture the registry as a raw pointer, which must outlive the worker. start_settings is filled
// before spawn_start because that lambda copies the shared pointer.
void fill_defaults(ConnectThreadServices& s) {
  Registry* registry = s.registry;
  if (!s.sleep) s.sleep = [](common::Nanos d) { std::this_thread::sleep_for(d); };
  if (!s.start_settings) s.start_settings = std::make_shared<VpnStartSettings>();
  if (!s.spawn_start) {
    s.spawn_start = [settings = s.start_settings](ipc::Config config,
                                                  std::shared_ptr<VpnStartCells> cells)
        -> common::Result<std::thread> {
      try {
        return spawn_vpn_start_thread(std::move(config), std::move(cells), settings);
      } catch (const std::system_error& e) {
        return common::fail(e.what());
      }
    };
  }
  if (!s.tick) {
    s.tick = [registry](SessionHandle sh, VpnHandle vh) {
      with_vpn(*registry, sh, vh, "Get locks for VPN tick",
               [](Session& session, vpn::VPN& vpn) { vpn.tick(session.vpn_ref()); });
    };
  }
  if (!s.network_info) {
    s.network_info = [registry](SessionHandle sh, VpnHandle vh) {
      std::optional<std::string> json;
      with_vpn(*registry, sh, vh, "Get locks for network info", [&](Session&, vpn::VPN& vpn) {
        const auto info = vpn.collate_statistics();
        if (!info) return;
        auto text = vpn::network_info_json(*info);
        if (!text) {
          log::error(vpn::kVpnTarget, "Failed to serialise network info message to JSON: {}",
                     text.error().message);
          return;
        }
        json = std::move(*text);
      });
      return json;
    };
  }
  if (!s.stop_vpn) {
    s.stop_vpn = [registry](VpnStartCells& cells) {
      stop_vpn_and_destroy_session(*registry, cells.session_handle, cells.vpn_handle);
    };
  }
  if (!s.message.take) {
    s.message.take = [registry](SessionHandle h) { return registry->take_session_message(h); };
  }
}

// Its methods run on the connect thread; other threads reach only the shared objects (events,
// state word, cells, stop flag). At most one start thread exists at a time, and start_wanted_ is
// true only while an earlier one is still to be joined.
class Worker {
 public:
  Worker(std::shared_ptr<EventChannel> events, std::shared_ptr<StateWord> state,
         ConnectThreadServices services)
      : events_(std::move(events)), state_(std::move(state)), services_(std::move(services)) {
    fill_defaults(services_);
    // Captures the event channel, not the worker, so the callback does not depend on the worker's
    // lifetime.
    cells_->tell_unreachable = [events = events_](std::string line) {
      events->try_push(Event::with_text(Event::Type::ServiceUnreachable, std::move(line)));
    };
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // The release: runs however the body ends.
  ~Worker() { stop_message_thread(); }

  // A timed-out receive still leads to a full pass, so ticks and start results need no command.
  // per_pass comes after handle, so a Terminate ends the loop in the same pass. The measured time
  // includes the wait in receive.
  void run(const std::function<std::optional<Command>(common::Nanos)>& receive) {
    log::debug(kConnectThreadTarget, "Connect thread started");
    start_message_thread();
    common::Nanos wait = kCommandWait;
    for (;;) {
      const common::MonoTime t0 = services_.clock->now();
      if (auto command = receive(wait)) handle(std::move(*command));
      if (!per_pass()) return;
      services_.sleep(kPassSleep);
      wait = next_command_wait(services_.clock->now() - t0);
    }
  }

 private:
  State state() const { return State(state_->load(std::memory_order_relaxed)); }

  void set_state(State next) {
    const State old = state();
    if (old == next) return;
    log::debug(kConnectThreadTarget, "Connect thread state {} => {}", state_name(old),
               state_name(next));
    state_->store(uint32_t(next), std::memory_order_relaxed);
  }

  void send(Event event) { events_->try_push(std::move(event)); }

  // A refused StartVpn or StopVpn: the event carries why, for the main loop
  // to tell.
  void refuse(std::string why) {
    log::warn(kConnectThreadTarget, "{}", why);
    send(Event::with_text(Event::Type::InvalidState, std::move(why)));
  }

  void start_message_thread() {
    if (!services_.run_message_thread) return;
    // An aliasing pointer: it points at the session handle but keeps the whole cells object alive
    // for the message thread.
    auto session = std::shared_ptr<std::atomic<SessionHandle>>(cells_, &cells_->session_handle);
    try {
      message_thread_ = std::thread([events = events_, stop = message_stop_, session,
                                     settings = services_.message]() mutable {
        common::set_current_thread_name("ct_message_thread");
        message_thread_main(std::move(events), std::move(stop), std::move(session),
                            std::move(settings));
      });
    } catch (const std::system_error& e) {
      log::error(kConnectThreadTarget, "Could not start connect message thread: {}", e.what());
    }
  }

  // The order matters: the flag is set before the join, which would otherwise wait for a thread
  // nobody told to stop, and the channel is closed after it, so the message thread's last events
  // still find it open.
  void stop_message_thread() {
    // What a start thread published while termination waited for it.
    services_.stop_vpn(*cells_);
    log::debug(kConnectThreadTarget, "Stopping message thread");
    message_stop_->store(true, std::memory_order_relaxed);
    if (message_thread_.joinable()) message_thread_.join();
    events_->close();
  }

  void handle(Command command) {
    using T = Command::Type;
    const State s = state();
    switch (command.type) {
      case T::SetConfig: {
        log::info(kConnectThreadTarget, "Setting config");
        if (!command.config || !command.config->validate().empty()) {
          if (command.config) {
            log::warn(kConnectThreadTarget, "Configuration refused: {}",
                      ipc::invalid_fields_line(command.config->invalid_fields()));
          }
          send(Event::of(Event::Type::ConfigInvalid));
          return;
        }
        ipc::Config& c = *command.config;
        // Compared before the move below replaces the old configuration. The first configuration
        // gives false, as there is nothing to differ from; a later one with another username gives
        // true, and one that differs only in other fields gives false.
        const bool changed = config_ && (config_->server != c.server ||
                                         config_->username != c.username ||
                                         config_->auth_token != c.auth_token);
        config_ = std::move(c);
        start_wanted_ = false;  // a start waiting for an earlier thread serves nothing now
        // Allowed in any state and without stopping a running VPN, which per_pass keeps ticking
        // until a later command stops it.
        set_state(State::Configured);
        send(Event::config_set(changed));
        return;
      }
      case T::StartVpn:
        if (s != State::Configured && s != State::VpnStopped) {
          refuse(fmt::format("Cannot start VPN as state is {}", state_name(s)));
          return;
        }
        log::info(kConnectThreadTarget, "Starting VPN");
        // A VPN left running by a SetConfig, or what an earlier start thread
        // has published so far, goes before a new start.
        services_.stop_vpn(*cells_);
        set_state(State::VpnStarting);
        send(Event::of(Event::Type::VpnStarting));
        if (start_thread_.joinable()) {
          log::debug(kConnectThreadTarget,
                     "Waiting for the earlier VPN start thread before starting again");
          // Both threads would write to the same cells, so the new start has to wait; per_pass
          // launches it after joining the earlier thread.
          start_wanted_ = true;
        } else {
          spawn_start();
        }
        return;
      case T::StopVpn:
        if (s != State::VpnStarting && s != State::VpnStarted) {
          refuse(fmt::format("Cannot stop VPN as state is {}", state_name(s)));
          return;
        }
        log::info(kConnectThreadTarget, "Stopping VPN");
        set_state(State::VpnStopping);
        send(Event::of(Event::Type::VpnStopping));
        start_wanted_ = false;
        // Does not wait for a start thread still at work; per_pass later joins that thread and
        // stops what it published.
        services_.stop_vpn(*cells_);
        set_state(State::VpnStopped);
        send(Event::of(Event::Type::VpnStopped));
        return;
      case T::Terminate:
        log::info(kConnectThreadTarget, "Terminating");
        set_state(State::Terminating);
        send(Event::of(Event::Type::Terminating));
        start_wanted_ = false;
        services_.stop_vpn(*cells_);
        return;
      case T::GetNetworkInfo: {
        const VpnHandle v = cells_->vpn_handle.load(std::memory_order_relaxed);
        // Without a VPN the answer is an InvalidState event with no text. If the statistics cannot
        // be had, no event is sent.
        if (v == 0) {
          send(Event::of(Event::Type::InvalidState));
          return;
        }
        const SessionHandle sh = cells_->session_handle.load(std::memory_order_relaxed);
        if (auto json = services_.network_info(sh, v)) {
          send(Event::with_text(Event::Type::NetworkInfo, std::move(*json)));
        }
        return;
      }
    }
  }

  // Needs the earlier start thread joined: assigning over a joinable std::thread ends the process.
  // The done flag is cleared before the launch, or per_pass would take the previous thread's flag
  // for the new one's and block in the join. The thread gets its own copy of the configuration.
  void spawn_start() {
    cells_->vpn_start_done.store(false, std::memory_order_relaxed);
    cells_->failure.clear();
    auto thread = services_.spawn_start(config_.value_or(ipc::Config{}), cells_);
    if (!thread) {
      log::error(kConnectThreadTarget, "Could not start vpn start thread: {}",
                 thread.error().message);
      return;  // the state stays VpnStarting; StopVpn and Terminate still work
    }
    start_thread_ = std::move(*thread);
  }

  // False when the thread ends.
  bool per_pass() {
    if (state() == State::Terminating) {
      terminate();
      return false;
    }
    const bool starting = state() == State::VpnStarting;
    const SessionHandle sh = cells_->session_handle.load(std::memory_order_relaxed);
    const VpnHandle vh = cells_->vpn_handle.load(std::memory_order_relaxed);
    // Ticks as soon as both handles are published, whatever the state, so also while the start
    // thread is still finishing.
    if (sh != 0 && vh != 0) services_.tick(sh, vh);

    if (start_thread_.joinable() && cells_->vpn_start_done.load(std::memory_order_relaxed)) {
      log::debug(kConnectThreadTarget, "VPN start thread has completed");
      // The flag is read with relaxed ordering, so it is the join that makes the thread's writes,
      // such as the failure text, visible here.
      start_thread_.join();
      // Must be tested first. After StartVpn, StopVpn, StartVpn in quick succession the state is
      // VpnStarting again while the first thread still runs; without this branch its result would
      // be reported as that of the second start.
      if (start_wanted_) {
        // The earlier start ended: its results go, then the wanted one starts.
        start_wanted_ = false;
        services_.stop_vpn(*cells_);
        spawn_start();
      } else if (!starting) {
        // Ended after a StopVpn or SetConfig: nothing asked for what it built.
        log::debug(kConnectThreadTarget, "Stopping what a late VPN start thread published");
        services_.stop_vpn(*cells_);
      } else if (cells_->session_handle.load(std::memory_order_relaxed) != 0 &&
                 cells_->vpn_handle.load(std::memory_order_relaxed) != 0) {
        set_state(State::VpnStarted);
        send(Event::of(Event::Type::VpnStarted));
      } else {
        // A failed start leaves nothing behind (a session without a VPN goes);
        // the event carries its failure line.
        services_.stop_vpn(*cells_);
        // Back to Configured, not VpnStopped, so StartVpn can be tried again with the same
        // configuration.
        set_state(State::Configured);
        send(Event::with_text(Event::Type::VpnStartFailed, std::move(cells_->failure)));
      }
    }
    return true;
  }

  // Stops what is already published before a join that may take long. What the start thread
  // publishes during the join is stopped by the destructor.
  void terminate() {
    log::info(kConnectThreadTarget, "Connect thread terminating");
    services_.stop_vpn(*cells_);
    if (start_thread_.joinable()) {
      log::debug(kConnectThreadTarget,
                 "Waiting for vpn start thread to complete during termination");
      start_thread_.join();
      log::debug(kConnectThreadTarget, "Vpn start thread has completed during termination");
    }
    set_state(State::Terminating);
    log::debug(kConnectThreadTarget, "Connect thread stopped");
  }

  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<StateWord> state_;
  ConnectThreadServices services_;
  std::optional<ipc::Config> config_;
  std::shared_ptr<VpnStartCells> cells_ = std::make_shared<VpnStartCells>();
  std::shared_ptr<std::atomic<bool>> message_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread start_thread_;
  bool start_wanted_ = false;  // a StartVpn waits for the earlier start thread's join
  std::thread message_thread_;
};

}  // namespace

// The worker is built outside the try block, so after an exception from run is logged its
// destructor still stops the VPN, joins the message thread and closes the event channel.
void connect_thread_main(std::function<std::optional<Command>(common::Nanos)> receive,
                         std::shared_ptr<EventChannel> events, std::shared_ptr<StateWord> state,
                         ConnectThreadServices services) {
  Worker worker(std::move(events), std::move(state), std::move(services));
  try {
    worker.run(receive);
  } catch (const std::exception& e) {
    log::error(kConnectThreadTarget, "Connect thread failed: {}", e.what());
  }
}

ConnectThread::ConnectThread()
    : commands_(std::make_shared<CommandChannel>()),
      events_(std::make_shared<EventChannel>()),
      state_(std::make_shared<StateWord>(uint32_t(State::None))) {}

// Returns a handle even if the thread could not be created; started_ then stays false. The lambda
// captures the shared channels and state, not the handle itself.
std::unique_ptr<ConnectThread> ConnectThread::start(ConnectThreadServices services) {
  std::unique_ptr<ConnectThread> handle(new ConnectThread());
  try {
    handle->thread_ = std::thread([commands = handle->commands_, events = handle->events_,
                                   state = handle->state_,
                                   services = std::move(services)]() mutable {
      common::set_current_thread_name("ConnThread");
      // Signals go to the main thread only; threads started from here inherit the mask.
      utils_unix::set_signals_blocked(true);
      connect_thread_main([commands](common::Nanos wait) { return commands->pop_for(wait); },
                          std::move(events), std::move(state), std::move(services));
    });
    handle->started_ = true;
  } catch (const std::system_error& e) {
    log::error(kConnectThreadTarget, "Could not start ConnectThread: {}", e.what());
  }
  return handle;
}

// Blocks until the worker has ended, including its wait for a running start thread. A second call,
// as from the destructor after an explicit stop, finds nothing to join.
void ConnectThread::stop() {
  log::info(kConnectThreadTarget, "Stopping connect thread");
  send(Command::of(Command::Type::Terminate));
  if (thread_.joinable()) {
    thread_.join();
    log::debug(kConnectThreadTarget, "Joined with connect thread");
  }
}

ConnectThread::~ConnectThread() { stop(); }

}  // namespace wendral::session
