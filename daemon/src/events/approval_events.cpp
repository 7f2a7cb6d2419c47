/*
 * Hands the approval wait's two calls to the stream's free functions, adding the registry and, for
 * the check, the session's vpn_fields.
 */
#include "daemon/src/events/approval_events.h"

#include "daemon/src/events/notification.h"

namespace wendral::events {

void StreamApprovalEvents::start_handler(session::Session& session) {
  events::start_handler(registry_, session);
}

void StreamApprovalEvents::check_server_notifications(session::Session& session) {
  events::check_server_notifications(registry_, session, session.vpn_fields);
}

}  // namespace wendral::events
