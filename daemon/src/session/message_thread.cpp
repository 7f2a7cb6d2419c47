/*
 * Feeds the main loop's event channel from the current session's message slot. Each round of
 * message_thread_main loads the shared handle, calls settings.take, hands a non-empty text to
 * classify_session_message, and pushes the event if there is one before it sleeps. The handle is
 * loaded anew each round, so a changed session is followed without restarting the thread, and 0
 * skips the round.
 */
#include "daemon/src/session/message_thread.h"

#include <thread>

#include "common/log.h"
#include "common/unicode.h"

namespace wendral::session {

namespace log = common::log;
using Event = ConnectThreadEvent;

namespace {

// On a match, rest is a view into text and lives no longer than it, so the callers copy it into a
// string; on a mismatch rest is left untouched.
bool starts_with(std::string_view text, std::string_view prefix, std::string_view& rest) {
  if (!text.starts_with(prefix)) return false;
  rest = text.substr(prefix.size());
  return true;
}

std::string trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

}  // namespace

std::optional<ConnectThreadEvent> classify_session_message(const std::string& text) {
  std::string_view rest;
  if (text == "/bye") return Event::message("Wendral said 'bye'", SessionMessageKind::Panic);
  if (starts_with(text, "/msg stdout: ", rest)) {
    return Event::message(trimmed(rest), SessionMessageKind::Stdout);
  }
  if (starts_with(text, "/msg stderr: ", rest)) {
    return Event::message(trimmed(rest), SessionMessageKind::Stderr);
  }
  if (starts_with(text, "/msg panic: ", rest)) {
    return Event::message(trimmed(rest), SessionMessageKind::Panic);
  }
  if (starts_with(text, "/open ", rest)) {
    return Event::with_text(Event::Type::OpenUrl, std::string(rest));
  }
  if (text == "/auth Failed") return Event::of(Event::Type::AuthFailed);
  if (text == "/auth Succeeded") return Event::of(Event::Type::AuthSucceeded);
  // Unlike the "/msg" texts this one is not trimmed: "/status  up " gives " up ", while "/msg
  // stdout:  up " gives "up".
  if (starts_with(text, "/status ", rest)) {
    return Event::message(std::string(rest), SessionMessageKind::Stdout);
  }
  if (text.starts_with("/msg quality: ") || text.starts_with("/msg warning: ")) {
    return std::nullopt;
  }
  log::info(kConnectThreadTarget, "Ignoring session message: {}", text);
  return std::nullopt;
}

void message_thread_main(std::shared_ptr<EventChannel> events,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<std::atomic<SessionHandle>> session_handle,
                         MessageThreadSettings settings) {
  log::debug(kConnectThreadTarget, "Message thread started");
  while (!stop->load(std::memory_order_relaxed)) {
    if (const SessionHandle h = session_handle->load(std::memory_order_relaxed); h != 0) {
      if (auto text = settings.take(h); text && !text->empty()) {
        if (auto event = classify_session_message(*text)) events->try_push(std::move(*event));
      }
    }
    std::this_thread::sleep_for(settings.poll);
  }
  log::debug(kConnectThreadTarget, "Message thread stopped");
}

}  // namespace wendral::session
