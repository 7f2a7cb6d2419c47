// The server-event stream of a session and the local events it leaves. The
// stream task takes one registry table at a time, never the sessions table;
// its status writes (Active on "hello", Failed at the end) go only to an entry
// that still exists, so a destroy that cleared the entry wins.
#include "daemon/src/events/notification.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/random.h"
#include "common/thread.h"
#include "daemon/src/control/connection.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/control/server_url.h"
#include "daemon/src/dns/doh.h"
#include "daemon/src/dns/host_resolution.h"
#include "daemon/src/events/event_stream_reader.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/log/panic.h"

namespace wendral::events {
namespace {

namespace log = common::log;
using session::NotificationStatus;
using session::Registry;
constexpr std::string_view kInvalidHandle =
    "Session handle is no longer valid; exiting handle_push_notifications()";

// The tables shrink only when a session is destroyed, and start_handler
// checked the handle: one beyond a table here means the session was destroyed
// (a stop, or a start that gave up) while its stream task ran. That is no
// failure.
void session_destroyed() { log::debug(kNotificationTarget, "{}", kInvalidHandle); }

std::atomic<size_t> g_running{0};

// What the queue's debug form shows of each type and data text.
constexpr size_t kEventTextShown = 64;
// A stream that stayed Active this long after its "hello" makes the next
// restart wait the first step again.
constexpr common::Nanos kStreamHeld = kLastRestartWait;
constexpr common::Nanos kQueueWarnEvery = std::chrono::minutes(1);

// True, and `last` set to now, when no warning of the kind came in the last
// minute.
bool warning_due(std::optional<common::MonoTime>& last, common::MonoTime now) {
  if (last && now - *last < kQueueWarnEvery && now >= *last) return false;
  last = now;
  return true;
}

// Whether the session's ended stream starts again now. The first check that
// sees the end fixes when: after the entry's wait and up to a quarter more at
// random, so that devices that lost one service do not all come back in
// step. The wait is the first step after the first failure and after a stream
// that held for a while after its "hello", else twice the last, up to the
// last step.
bool restart_due(session::EventSource& e, common::MonoTime now, common::RandomSource& random) {
  if (e.status == NotificationStatus::Active) {
    if (!e.active_since) e.active_since = now;
    return false;
  }
  if (e.status != NotificationStatus::Failed) return false;
  if (!e.restart_at) {
    const bool held = e.active_since && now - *e.active_since >= kStreamHeld;
    e.restart_wait = held || e.restart_wait == common::Nanos(0)
                         ? kFirstRestartWait
                         : std::min(e.restart_wait * 2, kLastRestartWait);
    const auto quarter =
        std::chrono::duration_cast<std::chrono::milliseconds>(e.restart_wait).count() / 4;
    const auto jitter = std::chrono::milliseconds(random.uniform(uint32_t(quarter) + 1));
    e.restart_at = now + e.restart_wait + jitter;
    e.active_since.reset();
    log::debug(kNotificationTarget, "Event stream ended; starting it again in {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(*e.restart_at - now).count());
  }
  return now >= *e.restart_at;
}

std::string_view status_name(NotificationStatus s) {
  switch (s) {
    case NotificationStatus::Starting: return "Starting";
    case NotificationStatus::AwaitingAck: return "AwaitingAck";
    case NotificationStatus::Active: return "Active";
    case NotificationStatus::Stopped: return "Stopped";
    case NotificationStatus::Failed: return "Failed";
  }
  return "Failed";
}

// What the handler thread takes along: copies, never the session record.
struct StartContext {
  std::shared_ptr<Registry> registry;
  network::SessionHandle handle = 0;
  network::HeaderMap headers;
  std::vector<network::AddressOverride> overrides;  // with DNS-over-HTTPS on
  std::string extra_ca_file;
};

// A start that cannot reach its stream: Failed, so a later check retries
// (paced like any other restart, and so is this Warn).
void fail_start(Registry& registry, network::SessionHandle h, std::string_view why) {
  {
    auto ev = registry.eventsource.write("get eventsource lock for failed notif handler start",
                                         kNotificationTarget);
    if (h < ev->size() && (*ev)[h]) (*ev)[h]->status = NotificationStatus::Failed;
  }
  log::warn(kNotificationTarget, "Notification handler did not start: {}", why);
}

void handle_push_notifications(StartContext ctx) {
  Registry& registry = *ctx.registry;
  const network::SessionHandle h = ctx.handle;
  std::string url;
  {
    auto ev = registry.eventsource.write("get eventsource lock for handle push notification",
                                         kNotificationTarget);
    if (h >= ev->size()) return session_destroyed();
    if (!(*ev)[h]) return;
    url = (*ev)[h]->stream_url;
  }
  log::debug(kNotificationTarget, "Set up long-lived connection");
  auto reader = EventStreamReader::open(
      {url, std::move(ctx.headers), std::move(ctx.overrides), ctx.extra_ca_file});
  if (!reader) return fail_start(registry, h, reader.error().message);

  auto abort = std::make_shared<session::NotificationAbortHandle>(
      [waker = (*reader)->waker()] { waker->wake(); });
  {
    auto ab = registry.abort_handles.write("get notif abort handle lock for handle push notif",
                                           kNotificationTarget);
    if (h >= ab->size()) return session_destroyed();
    (*ab)[h] = abort;
  }
  log::debug(kNotificationTarget, "### Start server side event stream handler ###");

  bool handle_gone = false;
  // A destroy that cleared the entry before the abort handle was stored has
  // nothing to abort: the cleared entry ends the stream as well.
  const auto keep_going = [&] {
    if (abort->aborted()) return false;
    auto ev = registry.eventsource.read("get eventsource lock for checking the stream",
                                        kNotificationTarget);
    return h < ev->size() && (*ev)[h].has_value();
  };
  const auto on_event = [&](StreamEvent event) {
    std::string type = strings::to_lower(event.type);
    if (type == "hello") {
      auto ev = registry.eventsource.write("get eventsource lock for handling hello",
                                           kNotificationTarget);
      if (h >= ev->size()) {
        session_destroyed();
        handle_gone = true;
        return false;
      }
      if ((*ev)[h]) {
        log::debug(kNotificationTarget, "'{}' event received, long-lived connection active.", type);
        (*ev)[h]->status = NotificationStatus::Active;
      }
      return true;
    }
    if (!queue_event(registry, h, {std::move(type), std::move(event.data)})) {
      handle_gone = true;
      return false;
    }
    return true;
  };
  const auto outcome = (*reader)->run(on_event, keep_going);
  if (outcome.end == EventStreamReader::End::kError) {
    log::debug(kNotificationTarget, "Reading event stream returned: {}", outcome.error);
  } else if (!handle_gone) {
    log::debug(kNotificationTarget, "Stream received abort message");
  }
  log::debug(kNotificationTarget, "### Server side event stream reached EOF ###");
  auto ev =
      registry.eventsource.write("get eventsource lock for ending the stream", kNotificationTarget);
  if (h >= ev->size()) {
    session_destroyed();
  } else if ((*ev)[h]) {
    (*ev)[h]->status = NotificationStatus::Failed;
  }
}

template <class Rows>
void check_handle(const Rows& rows, network::SessionHandle h) {
  if (h >= rows.size()) panic(fmt::format("Session handle {} is beyond the session tables", h));
}

// "wake_from_suspend" data: only its hexadecimal digits, lower-cased.
std::string hex_digits(std::string_view data) {
  std::string out;
  for (char c : data) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

}  // namespace

std::string local_events_text(const session::LocalEventQueue& queue) {
  std::string out = "[";
  for (size_t i = 0; i < queue.events.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})",
                       common::debug_quoted_prefix(queue.events[i].name, kEventTextShown),
                       common::debug_quoted_prefix(queue.events[i].data, kEventTextShown));
  }
  return out + "]";
}

void start_handler(Registry& registry, network::ClientSession& session) {
  const network::SessionHandle h = session.handle;
  if (session.name_resolution.use_dns_over_https) {
    (void)network::resolve_control_service_address(session);
  }
  // The host name is data: percent-encoded so that it cannot add query fields.
  auto url = network::build_url(
      session.vpn_server, fmt::format("{}?endpoint_name={}", kNotificationsPath,
                                      dns::percent_encode(session.client_host_name)));
  if (!url) {
    log::error(kNotificationTarget, "No push notifications: {}", url.error().message);
    return;
  }
  {
    auto ev = registry.eventsource.write("get eventsource lock for start notif handler",
                                         kNotificationTarget);
    check_handle(*ev, h);
    auto& entry = (*ev)[h];
    if (!entry) {
      log::debug(kNotificationTarget, "Notification hander not set, starting it shortly.");
    } else if (entry->status == NotificationStatus::Stopped ||
               entry->status == NotificationStatus::Failed) {
      log::warn(kNotificationTarget, "handler stopped");
    } else {
      log::warn(kNotificationTarget, "Already started/ing notification handler");
      return;
    }
    log::debug(kNotificationTarget, "Starting notification handler...");
    const common::Nanos wait = entry ? entry->restart_wait : common::Nanos(0);
    entry = session::EventSource{NotificationStatus::Starting, *url};
    entry->restart_wait = wait;
  }
  {
    auto le = registry.localevents.write("get localevents lock for notif handler init",
                                         kNotificationTarget);
    check_handle(*le, h);
    (*le)[h] = session::LocalEventQueue{};
  }

  StartContext ctx{registry.shared_from_this(), h, {}, {}, session.resolver_settings.extra_ca_file};
  if (auto signed_headers = network::add_signed_headers(session, ctx.headers); !signed_headers) {
    return fail_start(registry, h, signed_headers.error().message);
  }
  ctx.headers.set("accept", "application/json");
  ctx.headers.set("connection", "keepalive");
  {
    const auto origin = network::origin_of(*url);
    ctx.overrides = network::client_overrides(session.name_resolution, origin ? origin->port : 443);
  }

  ++g_running;
  try {
    std::thread([ctx = std::move(ctx)]() mutable {
      common::set_current_thread_name("notif_handler");
      handle_push_notifications(std::move(ctx));
      log::debug(kNotificationTarget, "Notification handler runtime has exited");
      --g_running;
    }).detach();  // never joined: it ends with its stream
  } catch (const std::system_error& e) {
    --g_running;
    log::error(kNotificationTarget, "Cannot spawn notification thread: {}", e.what());
    fail_start(registry, h, e.what());
  }
}

bool wait_for_hello_ack(Registry& registry, network::SessionHandle h) {
  auto ev = registry.eventsource.write("get eventsource lock for checking long lived conn",
                                       kNotificationTarget);
  check_handle(*ev, h);
  const auto& entry = (*ev)[h];
  if (!entry) {
    log::debug(kNotificationTarget, "Session not registered.");
    return false;
  }
  if (entry->status == NotificationStatus::Active) {
    log::debug(kNotificationTarget, "HELLO ack propagated.");
    return true;
  }
  log::debug(kNotificationTarget, "Still waiting on ACK, status={}", status_name(entry->status));
  return false;
}

bool queue_event(Registry& registry, network::SessionHandle h, session::LocalEvent event) {
  auto le =
      registry.localevents.write("get localevents lock for queueing event", kNotificationTarget);
  if (h >= le->size()) {
    // Destroyed while its stream ran (see session_destroyed).
    log::debug(kNotificationTarget, "Session handle is no longer valid");
    return false;
  }
  auto& queue = (*le)[h];
  if (!queue) return true;  // no queue: the event is discarded
  log::debug(kNotificationTarget, "queueing '{}' event in local queue.", event.name);
  if (queue->events.size() >= kLocalEventLimit) {
    // The newest event counts (an "unapproved" after an "approved"): the
    // oldest makes room, counted for the drain's warning.
    queue->events.erase(queue->events.begin());
    ++queue->dropped;
  }
  queue->events.push_back(std::move(event));
  const auto text = log::lazy([&] { return local_events_text(*queue); });
  log::debug(kNotificationTarget, "Queue is now {}", text);
  if (queue->events.size() == kLocalEventStress &&
      warning_due(queue->stress_warned_at, registry.settings().clock->now())) {
    log::warn(kNotificationTarget,
              "Local event queue is under stress, events may get dropped soon. Queue is {}", text);
  }
  return true;
}

void check_server_notifications(Registry& registry, network::ClientSession& session,
                                vpn::SessionVpnFields& fields) {
  const network::SessionHandle h = session.handle;
  const common::MonoTime now = registry.settings().clock->now();
  bool restart = false;
  {
    auto ev = registry.eventsource.write("get eventsource lock for checking long lived conn",
                                         kNotificationTarget);
    check_handle(*ev, h);
    if (auto& entry = (*ev)[h]) restart = restart_due(*entry, now, *session.random);
  }
  if (restart) start_handler(registry, session);

  auto le = registry.localevents.write("get localevents lock for checking server notif",
                                       kNotificationTarget);
  check_handle(*le, h);
  auto& queue = (*le)[h];
  if (!queue) return;
  if (queue->dropped > 0 && warning_due(queue->dropped_warned_at, now)) {
    log::warn(kNotificationTarget, "Local event queue was full: dropped the {} oldest events",
              queue->dropped);
    queue->dropped = 0;
  }
  if (queue->events.empty()) return;
  for (const auto& event : queue->events) {
    log::debug(kNotificationTarget, "Found an event to handle in the local event queue");
    if (event.name == "approved") {
      fields.approved = true;
    } else if (event.name == "unapproved") {
      fields.approved = false;
    } else if (event.name == "update_config") {
      fields.update_config = true;
    } else if (event.name == "wake_from_suspend") {
      if (auto id = vpn::EndpointId::parse(hex_digits(event.data))) {
        fields.wake_from_suspend.insert(*id);
      }
    }
  }
  queue->events.clear();
}

size_t running_handlers() { return g_running.load(); }

}  // namespace wendral::events
