#pragma once
// The server-event stream of a session: start_handler opens a long-lived GET
// of "/api/client/notifications/" on a thread of its own ("notif_handler"),
// which turns every event but "hello" into a LocalEvent in the session's queue
// and sets the handler's status Active on "hello" and Failed when the stream
// ends. Nothing in the handler reconnects: check_server_notifications, called
// by the VPN tick and the approval wait, restarts a Failed handler and then
// acts on the queued events (approval, configuration update, wake from
// suspend).
//
// What a hostile or broken service can make of it stays bounded:
//  - restarts of one session's stream are paced: 1 s after the first end,
//    then twice the last wait up to 60 s, each with up to a quarter more at
//    random; a stream that held for a minute after its "hello" starts the
//    pacing over. (Every start is a signed request.)
//  - the queue holds at most 50 events; a new event pushes out the oldest
//    (the newest state wins), and the drain warns with the count, at most
//    once a minute; the stress warning at 37 also comes at most once a
//    minute.
//  - log lines show at most 64 bytes of each event type and data, and the
//    queue's form is built only when its line is written.
//
// Threads: start_handler, wait_for_hello_ack and check_server_notifications
// run on the caller's thread (it holds the sessions table's write lock); the
// stream task runs on "notif_handler" and never takes the sessions lock. Each
// operation holds at most one of the eventsource, localevents and
// abort_handles tables' locks at a time. The stream task holds the registry
// alive until it ends. Log target "quillfern_libwendral::notification"; the
// stream's request headers (token, signature, cookies) are never logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/vpn/session_fields.h"

namespace wendral::events {

inline constexpr std::string_view kNotificationTarget = "quillfern_libwendral::notification";
inline constexpr size_t kLocalEventLimit = 50;
// Queue length at which the stress warning is logged (once per fill).
inline constexpr size_t kLocalEventStress = 37;
inline constexpr std::string_view kNotificationsPath = "/api/client/notifications/";
// The waits before a restart of an ended stream: the first, doubled after
// each further end up to the last.
inline constexpr common::Nanos kFirstRestartWait = std::chrono::seconds(1);
inline constexpr common::Nanos kLastRestartWait = std::chrono::seconds(60);

// The debug form of a queue: [("type", "data"), ...], each text cut after 64
// bytes ("..." and its length follow).
[[nodiscard]] std::string local_events_text(const session::LocalEventQueue& queue);

// Starts (or restarts a Stopped or Failed) handler for the registered
// session: the status becomes Starting, the queue is emptied and the thread
// starts. Refused with Warn "Already started/ing notification handler" while
// Starting, AwaitingAck or Active. A start that cannot reach the stream
// (signed headers, thread, client) writes Failed and logs a Warn, so a later
// check_server_notifications retries.
void start_handler(session::Registry& registry, network::ClientSession& session);

// True exactly when the session's handler status is Active.
[[nodiscard]] bool wait_for_hello_ack(session::Registry& registry, network::SessionHandle handle);

// Queues one event of the stream (its type already lower-cased). False when
// the handle is beyond the table, which ends the stream.
[[nodiscard]] bool queue_event(session::Registry& registry, network::SessionHandle handle,
                               session::LocalEvent event);

// Restarts the handler when Failed and its wait has passed (registry clock;
// jitter from the session's random source), then drains the queue oldest
// first.
void check_server_notifications(session::Registry& registry, network::ClientSession& session,
                                vpn::SessionVpnFields& fields);

// Handler threads that have not ended yet (process-wide).
[[nodiscard]] size_t running_handlers();

}  // namespace wendral::events
