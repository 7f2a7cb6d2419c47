#pragma once
// The session message thread ("ct_message_thread"): polls the current VPN
// session's message slot every 250 ms, empties it and turns the text into an
// event for the main loop: a console or error message, a panic notice, a
// log-in link, an authentication result, or nothing. A writer that waits for
// its text to be taken is released by this thread taking it.
//
// Threads: runs for the connect thread's life with its blocked signal mask;
// reads the session handle and the stop flag without locks; holds the
// messages table's lock only inside take (never while it sends or sleeps).
// Log target "quillfern_libwendral::connect_thread".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/session/connect_thread_types.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/session/vpn_start_thread.h"

namespace wendral::session {

// The event for one taken text, or none (the ten rules, first match wins).
// Texts that match no rule are logged at info level; "/msg quality: " and
// "/msg warning: " texts are dropped silently.
[[nodiscard]] std::optional<ConnectThreadEvent> classify_session_message(const std::string& text);

struct MessageThreadSettings {
  std::chrono::nanoseconds poll = std::chrono::milliseconds(250);
  // The slot's text, leaving it empty (Registry::take_session_message).
  std::function<std::optional<std::string>(SessionHandle)> take;
};

// The body: returns within one poll after `stop` is found true.
void message_thread_main(std::shared_ptr<EventChannel> events,
                         std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<std::atomic<SessionHandle>> session_handle,
                         MessageThreadSettings settings);

}  // namespace wendral::session
