#pragma once
// What the main loop and the connect thread exchange: commands one way, events
// the other (the message thread sends on the same event channel), and the
// connect thread's state word, which only the connect thread writes.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bounded_queue.h"
#include "wendral_ipc/src/config.h"

namespace wendral::session {

enum class ConnectThreadState : uint32_t {
  None = 0,         // no configuration yet
  Configured = 1,   // a configuration is stored; no VPN running or starting
  VpnStarting = 2,  // a VPN start thread runs
  VpnStarted = 3,
  VpnStopping = 4,  // only while a StopVpn is handled
  VpnStopped = 5,
  Terminating = 6,
};
// The variant name ("VpnStarting"); "Unknown" for a value outside the enum.
[[nodiscard]] std::string_view state_name(ConnectThreadState state);

struct ConnectThreadCommand {
  enum class Type : uint8_t { SetConfig, StartVpn, StopVpn, Terminate, GetNetworkInfo };
  Type type = Type::Terminate;
  std::optional<ipc::Config> config;  // SetConfig only

  [[nodiscard]] static ConnectThreadCommand set_config(ipc::Config c) {
    return {Type::SetConfig, std::move(c)};
  }
  [[nodiscard]] static ConnectThreadCommand of(Type t) { return {t, std::nullopt}; }
};

// The kind of a SessionMessage event.
enum class SessionMessageKind : uint8_t { Stdout = 0, Stderr = 1, Panic = 2 };

struct ConnectThreadEvent {
  enum class Type : uint8_t {
    ConfigSet,      // changed
    ConfigInvalid,
    VpnStarting,
    VpnStarted,
    VpnStartFailed,  // text: the start's failure line, when it gave one
    VpnStopping,
    VpnStopped,
    VpnStopFailed,  // never sent; the main loop maps it like the others
    Terminating,
    SessionMessage,  // text, kind
    OpenUrl,         // text: the link
    AuthSucceeded,
    AuthFailed,
    NetworkInfo,  // text: the JSON
    // text: why, for a refused StartVpn or StopVpn ("Cannot start VPN as
    // state is VpnStarting"); empty for a GetNetworkInfo without a VPN
    InvalidState,
    // text: a line for the operator; a start found the control service
    // unreachable and goes on retrying
    ServiceUnreachable,
  };
  Type type = Type::InvalidState;
  bool changed = false;
  std::string text;
  SessionMessageKind kind = SessionMessageKind::Stdout;

  [[nodiscard]] static ConnectThreadEvent of(Type t) { return {t, false, {}, {}}; }
  [[nodiscard]] static ConnectThreadEvent config_set(bool changed) {
    return {Type::ConfigSet, changed, {}, {}};
  }
  [[nodiscard]] static ConnectThreadEvent message(std::string text, SessionMessageKind kind) {
    return {Type::SessionMessage, false, std::move(text), kind};
  }
  [[nodiscard]] static ConnectThreadEvent with_text(Type t, std::string text) {
    return {t, false, std::move(text), {}};
  }
  bool operator==(const ConnectThreadEvent&) const = default;
};
[[nodiscard]] std::string_view event_name(ConnectThreadEvent::Type type);

// An unbounded channel: both ends hold it; close() ends the receiver's waits
// once the queue is drained. Thread-safe.
template <class T>
class Channel : public common::BoundedQueue<T> {
 public:
  Channel() : common::BoundedQueue<T>(std::numeric_limits<size_t>::max()) {}
};
using CommandChannel = Channel<ConnectThreadCommand>;
using EventChannel = Channel<ConnectThreadEvent>;

// The state word: written by the connect thread only, read by anyone.
using StateWord = std::atomic<uint32_t>;

}  // namespace wendral::session
