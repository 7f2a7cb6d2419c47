#pragma once
// The session's outbound queue and its monitor: queue_message appends (at
// most 75; a push onto 75 first drops the oldest), monitor_queue takes the
// oldest, posts it with the signed control-service POST under the sessions
// lock, and backs off while posts fail (0.5 s, plus 1 s per failure, at most
// 60 s), putting the failed message back at the front.
//
// Threads: queue_message from the VPN tick (connect thread); monitor_queue on
// its own thread, one per bring-up. Lock order: sessions, then the queue; the
// queue lock is never held across a post or a wait. Log target
// "quillfern_libwendral::outbound_messages".

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/src/events/queue_monitor.h"
#include "daemon/src/session/outbound_channel.h"
#include "daemon/src/session/registry.h"

namespace wendral::events {

inline constexpr std::string_view kOutboundTarget = "quillfern_libwendral::outbound_messages";
inline constexpr size_t kOutboundLimit = 75;
inline constexpr std::string_view kWakePath = "/api/client/events/wake/";

// OutboundMessage { host_url: "...", uri: "...", body: "" }
[[nodiscard]] std::string outbound_debug(const session::OutboundMessage& message);

void queue_message(session::OutboundQueue& queue, session::OutboundMessage message);

// The wake notice for the session's control service.
[[nodiscard]] session::OutboundMessage wake_notice(std::string_view vpn_server);

// Runs until it finds the stop flag set. A post counts as sent when the
// control service answers 2xx; any other answer, or no answer, is a failure.
void monitor_queue(QueueMonitorTiming timing, session::Registry& registry,
                   network::SessionHandle handle, std::shared_ptr<session::StopFlag> stop,
                   std::shared_ptr<session::OutboundQueue> queue);

// Starts the session's monitor (the bring-up's step): Info "Starting outbound
// message queue monitor", the thread stored in the session (the previous
// one detached). Called with the session record in hand. A thread the system
// refuses: SystemError "failed to spawn thread: {reason}" (the bring-up
// fails with it; the previous monitor stays).
[[nodiscard]] ExResult<void> start_outbound_monitor(session::Registry& registry,
                                                    session::Session& session,
                                                    QueueMonitorTiming timing = {});

}  // namespace wendral::events
