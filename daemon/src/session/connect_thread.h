#pragma once
// The connect thread ("ConnThread") owns the VPN's life. The main loop sends
// it commands (SetConfig, StartVpn, StopVpn, Terminate, GetNetworkInfo),
// receives its events and reads its state word; it never starts or stops a
// VPN itself. The thread keeps the configuration, decides which command is
// allowed in which state, starts the VPN start thread and joins it, stops a
// VPN and destroys its session, ticks the running VPN on every pass, answers
// requests for network information and runs the session message thread.
//
// One VPN start thread at a time, and a VPN is only ever ticked with its own
// session:
//  - StartVpn while an earlier start thread is still outstanding (after a
//    StopVpn or SetConfig during VpnStarting) tears down what that thread
//    published; the new thread starts once the old one has been joined.
//  - A start thread that ends after the state left VpnStarting has what it
//    published stopped (no event).
//  - StartVpn first stops a VPN still running from before (a SetConfig while
//    VpnStarted leaves it running under Configured).
//
// Pacing: each pass waits up to its time-out for one command, handles it,
// ticks, then sleeps 40 ms; the next time-out is 250 ms less the whole pass,
// at least 10 ms.
//
// Threads: the handle is used by the main thread; the worker runs on
// "ConnThread" with every signal blocked; the message thread and the VPN
// start threads inherit that mask. The state word and the cells are single
// atomic words (relaxed): the connect thread alone writes the state; the
// start thread publishes the handles and sets done last, and the handles are
// read for VpnStarted/VpnStartFailed only after the join. The tick and the
// network information run under the sessions then the VPN table's write
// locks. Log target "quillfern_libwendral::connect_thread".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/result.h"
#include "daemon/src/session/connect_thread_types.h"
#include "daemon/src/session/message_thread.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/session/vpn_start_thread.h"

namespace wendral::session {

inline constexpr std::chrono::milliseconds kCommandWait{250};
inline constexpr std::chrono::milliseconds kMinCommandWait{10};
inline constexpr std::chrono::milliseconds kPassSleep{40};

// The next pass's command wait after a pass that took `elapsed`: 250 ms less
// the pass when it took less than 250 ms (a clock that stepped back counts as
// 0), else 10 ms.
[[nodiscard]] std::chrono::milliseconds next_command_wait(common::Nanos elapsed);

// What the thread takes from outside; production uses the defaults.
struct ConnectThreadServices {
  Registry* registry = &Registry::process();
  const common::Clock* clock = &common::SystemClock::instance();
  // The 40 ms pause of each pass; none: the thread sleeps.
  std::function<void(common::Nanos)> sleep;
  // Given to every VPN start thread; none: the defaults.
  std::shared_ptr<const VpnStartSettings> start_settings;
  // Starts a VPN start thread; an error when the system cannot. None:
  // spawn_vpn_start_thread with start_settings.
  std::function<common::Result<std::thread>(ipc::Config, std::shared_ptr<VpnStartCells>)>
      spawn_start;
  // One VPN tick; none: VPN::tick on the registered VPN and its session
  // under the two table locks.
  std::function<void(SessionHandle, VpnHandle)> tick;
  // The network information as JSON; none when there is nothing to send.
  // None: VPN::collate_statistics under the two table locks.
  std::function<std::optional<std::string>(SessionHandle, VpnHandle)> network_info;
  // Stops the VPN and destroys the session the cells name, clearing them.
  // None: stop_vpn_and_destroy_session on the registry.
  std::function<void(VpnStartCells&)> stop_vpn;
  // The message thread's poll and slot; take none: the registry's slot.
  MessageThreadSettings message;
  bool run_message_thread = true;
};

// The main loop's handle.
class ConnectThread {
 public:
  // Spawns "ConnThread". When the system cannot start it, the error is logged
  // and the handle has no thread: commands go nowhere and the state stays None.
  [[nodiscard]] static std::unique_ptr<ConnectThread> start(ConnectThreadServices services = {});
  ConnectThread(const ConnectThread&) = delete;
  ConnectThread& operator=(const ConnectThread&) = delete;
  // stop().
  ~ConnectThread();

  void send(ConnectThreadCommand command) { commands_->try_push(std::move(command)); }
  // One event, waiting at most `wait`; none on time-out or when the event
  // channel closed (the thread ended) and is drained.
  [[nodiscard]] std::optional<ConnectThreadEvent> next_event(common::Nanos wait) {
    return events_->pop_for(wait);
  }
  [[nodiscard]] ConnectThreadState state() const {
    return ConnectThreadState(state_->load(std::memory_order_relaxed));
  }
  [[nodiscard]] bool has_thread() const { return started_; }
  // Sends Terminate and joins the thread (once); later calls only send.
  void stop();

 private:
  ConnectThread();

  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<StateWord> state_;
  std::thread thread_;
  bool started_ = false;
};

// The thread body, for tests that drive it on their own thread: `receive`
// waits up to the given time for one command. Returns after Terminate; the
// event channel is closed then.
void connect_thread_main(std::function<std::optional<ConnectThreadCommand>(common::Nanos)> receive,
                         std::shared_ptr<EventChannel> events, std::shared_ptr<StateWord> state,
                         ConnectThreadServices services);

}  // namespace wendral::session
