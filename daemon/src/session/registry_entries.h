#pragma once
// What the session registry's tables hold besides sessions: the server-event
// stream's state, its queued events and abort handle, and the running VPN as
// far as the registry handles it. The code that fills them lives with the
// server events and the orchestration; the types live here because the
// registry owns the entries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

// A session's eventsource entry: its handler's status and the stream's URL.
struct EventSource {
  NotificationStatus status = NotificationStatus::Starting;
  std::string stream_url;
};

// One queued server event: its type (lower case) and data.
struct LocalEvent {
  std::string name;
  std::string data;
  bool operator==(const LocalEvent&) const = default;
};
using LocalEventQueue = std::vector<LocalEvent>;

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
