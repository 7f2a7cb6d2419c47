#pragma once
// The session's outbound messages: notices to the control service that must
// reach it even while it cannot be reached (the wake notice), queued by the
// VPN tick and posted by a monitor thread that each VPN bring-up starts
// (daemon/src/events/outbound_messages.h holds the operations). The queue and
// the stop flag are shared between the session record and its monitors.
//
// Dropping the channel (the session record) sets the stop flag and waits for
// the latest monitor, which notices it within 200 ms or when its post
// returns; the record must therefore be dropped outside the registry's locks,
// since a monitor may be waiting for the sessions lock (the registry does so).

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/sync.h"

namespace wendral::session {

struct OutboundMessage {
  std::string host_url;  // the control service it is meant for (the session's vpn_server)
  std::string uri;       // request path, such as "/api/client/events/wake/"
  std::string body;      // JSON text, possibly empty
  bool operator==(const OutboundMessage&) const = default;
};

using OutboundQueue = common::Mutex<std::deque<OutboundMessage>>;
using StopFlag = common::Mutex<bool>;

struct OutboundChannel {
  OutboundChannel() = default;
  OutboundChannel(const OutboundChannel&) = delete;
  OutboundChannel& operator=(const OutboundChannel&) = delete;
  ~OutboundChannel() { stop_and_join(); }

  // A new bring-up's monitor; the previous one is detached (it shares the
  // flag and the queue, and ends with the next stop).
  void replace_monitor(std::thread monitor_thread) {
    if (monitor.joinable()) monitor.detach();
    monitor = std::move(monitor_thread);
  }
  // Sets the stop flag and waits for the latest monitor to end.
  void stop_and_join() {
    *stop->lock() = true;
    if (monitor.joinable() && monitor.get_id() != std::this_thread::get_id()) monitor.join();
  }

  std::shared_ptr<OutboundQueue> queue = std::make_shared<OutboundQueue>();
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::thread monitor;
};

}  // namespace wendral::session
