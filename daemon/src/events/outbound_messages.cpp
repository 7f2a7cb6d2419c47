/*
 * Carries notices to the control service through a bounded queue that a monitor thread drains.
 * queue_message adds at the back; monitor_queue takes one message from the front, finds its
 * session by handle, posts it and then waits, even after a success. A failed post returns to the
 * front, which keeps the order, while a message whose session is gone or has another server is
 * dropped. start_outbound_monitor ties the thread to the queue and stop flag the session holds at
 * that moment.
 */
#include "daemon/src/events/outbound_messages.h"

#include <utility>

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/thread.h"
#include "daemon/src/control/control_requests.h"

namespace wendral::events {
namespace {

namespace log = common::log;

// The post's outcome: empty on success, else the failure's debug form.
std::optional<std::string> post(session::Session& session, const session::OutboundMessage& m) {
  auto reply = network::post_json(session, m.uri, m.body);
  if (!reply) return reply.error().debug();
  if (!reply->is_success()) {
    return Exception(ExceptionType::ServiceError,
                     fmt::format("The control service answered {}", reply->status))
        .debug();
  }
  return std::nullopt;
}

}  // namespace

std::string outbound_debug(const session::OutboundMessage& m) {
  return fmt::format("OutboundMessage {{ host_url: {}, uri: {}, body: {} }}",
                     common::debug_quoted(m.host_url), common::debug_quoted(m.uri),
                     common::debug_quoted(m.body));
}

// The server name stored here is what monitor_queue compares with the session's own vpn_server
// before it posts.
session::OutboundMessage wake_notice(std::string_view vpn_server) {
  return {std::string(vpn_server), std::string(kWakePath), ""};
}

void queue_message(session::OutboundQueue& queue, session::OutboundMessage message) {
  auto q = queue.lock();
  if (q->size() >= kOutboundLimit) {
    log::error(kOutboundTarget, "Oudbound message queue full");
    log::error(kOutboundTarget, "queue_message: dropping oldest queued message: {}",
               common::debug_quoted(q->front().body));
    q->pop_front();
  }
  // Must come before the move below, after which the message's strings are unspecified.
  log::debug(kOutboundTarget, "Queued outbound message to {} for uri {}", message.host_url,
             message.uri);
  q->push_back(std::move(message));
}

void monitor_queue(QueueMonitorTiming timing, session::Registry& registry,
                   network::SessionHandle h, std::shared_ptr<session::StopFlag> stop,
                   std::shared_ptr<session::OutboundQueue> queue) {
  common::Nanos interval = timing.initial;
  const auto exiting = [] { log::info(kOutboundTarget, "Exiting outbound message queue monitor"); };
  while (true) {
    if (*stop->lock()) return exiting();
    std::optional<session::OutboundMessage> message;
    {
      auto q = queue->lock();
      if (!q->empty()) {
        log::info(kOutboundTarget, "Got outbound message from queue");
        message = std::move(q->front());
        q->pop_front();
      }
    }
    if (message) {
      // The queue lock is already released here, as the order is sessions before queue. This guard
      // lives to the end of the block, so the session record stays in place during the post.
      auto s =
          registry.sessions.write("get session lock for sending outbound message", kOutboundTarget);
      if (h >= s->size()) {
        log::error(kOutboundTarget, "Session handle {} is invalid", h);
      } else if (!(*s)[h]) {
        log::error(kOutboundTarget, "Session {} is None", h);
      } else if ((*s)[h]->vpn_server != message->host_url) {
        log::error(kOutboundTarget, "Error sending outbound message, unknown server");
      } else if (auto failure = post(*(*s)[h], *message); !failure) {
        log::info(kOutboundTarget, "Sent outbound message to control service");
        interval = timing.initial;
      } else {
        // With the default timing, failures in a row give 1.5 s, 2.5 s and so on; after 59.5 s the
        // next step is cut to 60 s.
        interval = timing.after_failure(interval);
        log::error(kOutboundTarget, "Error sending outbound message: {}", *failure);
        // Producers may have appended during the post. With 74 waiting the message goes back in
        // front; with 75 it is given up, being the oldest.
        auto q = queue->lock();
        if (q->size() >= kOutboundLimit) {
          log::error(kOutboundTarget, "Pending outbound queue full, dropping message {}",
                     outbound_debug(*message));
        } else {
          q->push_front(std::move(*message));
        }
      }
    }
    if (wait_for_stop(timing, interval, *stop)) return exiting();
  }
}

ExResult<void> start_outbound_monitor(session::Registry& registry, session::Session& session,
                                     QueueMonitorTiming timing) {
  log::info(kOutboundTarget, "Starting outbound message queue monitor");
  // The thread keeps the handle, not a reference to the session, and looks the record up for each
  // message. Its shared pointers keep the queue and flag alive, but the registry must outlive it.
  auto monitor = common::start_thread(
      [timing = std::move(timing), &registry, handle = session.handle,
       stop = session.outbound.stop, queue = session.outbound.queue]() mutable {
        monitor_queue(std::move(timing), registry, handle, std::move(stop), std::move(queue));
      });
  if (!monitor) {
    return ex(ExceptionType::SystemError, "failed to spawn thread: " + monitor.error().message);
  }
  session.outbound.replace_monitor(std::move(*monitor));
  return {};
}

}  // namespace wendral::events
