#pragma once
// What the session registry's tables hold besides sessions: the server-event
// stream's state, its queued events and abort handle, and the running VPN as
// far as the registry handles it. The code that fills them lives with the
// server events and the orchestration; the types live here because the
// registry owns the entries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace wendral::session {

using VpnHandle = uint16_t;  // 0 means none; independent of session handles

// The state of a session's server-event handler (one byte).
enum class NotificationStatus : uint8_t {
  Starting = 0,
  AwaitingAck = 1,
  Active = 2,
  Stopped = 3,
  Failed = 4,
};

// A session's eventsource entry: its handler's status, the stream's URL and
// the pacing of its restarts (kept across restarts).
struct EventSource {
  EventSource() = default;
  EventSource(NotificationStatus s, std::string url) : status(s), stream_url(std::move(url)) {}

  NotificationStatus status = NotificationStatus::Starting;
  std::string stream_url;
  // The wait before the next restart after the stream ended; 0 before the
  // first failure.
  common::Nanos restart_wait{0};
  // When the ended stream starts again; set once a check noticed the end.
  std::optional<common::MonoTime> restart_at;
  // The first check that saw the stream Active.
  std::optional<common::MonoTime> active_since;
};

// One queued server event: its type (lower case) and data.
struct LocalEvent {
  std::string name;
  std::string data;
  bool operator==(const LocalEvent&) const = default;
};

// A session's queued server events, oldest first. A full queue gives up its
// oldest event for a new one and counts it; the two warnings about a full
// queue come at most once a minute each.
struct LocalEventQueue {
  std::vector<LocalEvent> events;
  uint64_t dropped = 0;  // events given up since the last warning about them
  std::optional<common::MonoTime> dropped_warned_at;
  std::optional<common::MonoTime> stress_warned_at;
};

// Shared by the stream task and the registry: destroying the session aborts
// the stream. abort() sets the flag, then calls `wake` (which the stream task
// supplies to interrupt its wait); any thread may call either method.
class NotificationAbortHandle {
 public:
  explicit NotificationAbortHandle(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  void abort() {
    aborted_.store(true);
    if (wake_) wake_();
  }
  [[nodiscard]] bool aborted() const { return aborted_.load(); }

 private:
  std::atomic<bool> aborted_{false};
  std::function<void()> wake_;
};

// A running VPN as the registry sees it; the orchestration's VPN record
// implements it. Called only under the VPN table's lock.
class VpnRecord {
 public:
  // The run states the registry sets (the record's own run state field).
  static constexpr uint8_t kStopping = 3;
  static constexpr uint8_t kStopped = 4;

  virtual ~VpnRecord() = default;
  virtual void set_vpn_handle(VpnHandle handle) = 0;
  virtual void set_run_state(uint8_t state) = 0;
  // Sends "shutdown=1" to the VPN's tunnel device through its API socket; the
  // outcome does not matter to the caller.
  virtual void shutdown_device() = 0;
};

}  // namespace wendral::session
