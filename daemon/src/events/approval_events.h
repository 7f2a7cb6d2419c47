#pragma once
// The session's server-event stream as session start's approval wait drives
// it: starting the handler and acting on the queued events ("approved" sets
// the approval flag, "update_config" raises the configuration update request)
// are the stream's own operations (notification.h).
//
// Threads: the VPN start thread, holding the registry's sessions write lock.

#include "daemon/src/session/registry.h"
#include "daemon/src/session/session.h"
#include "daemon/src/session/session_start.h"

namespace wendral::events {

class StreamApprovalEvents final : public session::ApprovalEvents {
 public:
  explicit StreamApprovalEvents(session::Registry& registry) : registry_(registry) {}

  void start_handler(session::Session& session) override;
  void check_server_notifications(session::Session& session) override;

 private:
  session::Registry& registry_;
};

}  // namespace wendral::events
