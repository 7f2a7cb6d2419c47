/*
 * Checks how a session text turns into an event, first by calling the classifier directly and then
 * through the polling thread. The table test pins the exact prefixes and the log line for ignored
 * text. The thread test feeds a slot through its own take function and watches the channel.
 * Channel, stop flag and handle cell are shared pointers given to the thread, but the slot and the
 * list of asked handles are captured by reference, so the thread must be joined before they go.
 */
#include "daemon/src/session/message_thread.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/sync.h"

namespace wendral::session {
namespace {

using namespace std::chrono_literals;
using Event = ConnectThreadEvent;
using Kind = SessionMessageKind;

TEST(SessionMessages, RuleTable) {
  const std::optional<Event> nothing;
  const struct {
    // Rows with no event come in two sorts: "/msg quality: 5" is dropped silently, while "/msg
    // quality:5", without the blank after the colon, is logged as ignored.
    std::string text;
    std::optional<Event> event;
    bool info_line;
  } cases[] = {
      {"/bye", Event::message("Wendral said 'bye'", Kind::Panic), false},
      {"/bye ", nothing, true},
      {"/BYE", nothing, true},
      {"/msg stdout:  \tword \n", Event::message("word", Kind::Stdout), false},
      {"/msg stdout: ", Event::message("", Kind::Stdout), false},
      {"/msg stdout: a\xC2\xA0", Event::message("a", Kind::Stdout), false},  // Unicode blank
      {"/msg stderr:  oops ", Event::message("oops", Kind::Stderr), false},
      {"/msg panic: ", Event::message("", Kind::Panic), false},
      {"/msg panic: Could not activate the key. x",
       Event::message("Could not activate the key. x", Kind::Panic), false},
      {"/open ", Event::with_text(Event::Type::OpenUrl, ""), false},
      {"/open  https://x/y proxy_host=h", Event::with_text(Event::Type::OpenUrl, " https://x/y proxy_host=h"),
       false},
      {"/auth Failed", Event::of(Event::Type::AuthFailed), false},
      {"/auth Succeeded", Event::of(Event::Type::AuthSucceeded), false},
      {"/auth Succeeded.", nothing, true},
      {"/auth Failed ", nothing, true},
      {"/status ", Event::message("", Kind::Stdout), false},
      {"/status  two", Event::message(" two", Kind::Stdout), false},
      {"/msg quality: 5", nothing, false},
      {"/msg warning: low", nothing, false},
      {"/msg quality:5", nothing, true},
      {"/msg warning:", nothing, true},
      {"hello", nothing, true},
  };
  for (const auto& c : cases) {
    // A new sink for each row keeps a line logged for one text from counting for a later one.
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    EXPECT_EQ(classify_session_message(c.text), c.event) << c.text;
    EXPECT_EQ(sink->contains("Ignoring session message: " + c.text), c.info_line) << c.text;
  }
}

// The thread follows the handle cell: nothing is taken while it is 0; a taken
// text becomes an event; stop ends it within a poll, leaving the slot alone.
TEST(SessionMessages, ThreadFollowsTheSessionHandleAndStops) {
  common::Mutex<std::vector<SessionHandle>> asked;
  common::Mutex<std::optional<std::string>> slot;
  MessageThreadSettings settings;
  settings.poll = 2ms;
  // The temporary lock lasts until the exchange is complete, so reading and emptying the slot is
  // one step.
  settings.take = [&](SessionHandle h) {
    asked.lock()->push_back(h);
    return std::exchange(*slot.lock(), std::nullopt);
  };
  auto events = std::make_shared<EventChannel>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<std::atomic<SessionHandle>>(0);
  std::thread t(message_thread_main, events, stop, handle, settings);

  *slot.lock() = "/auth Succeeded";
  // The text is already waiting, yet about fifteen poll intervals pass without an event or a
  // single call to take.
  EXPECT_FALSE(events->pop_for(30ms));
  EXPECT_TRUE(asked.lock()->empty());

  handle->store(3);
  auto e = events->pop_for(1min);  // within a poll, however slow the thread is to run
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Event::of(Event::Type::AuthSucceeded));
  EXPECT_EQ(asked.lock()->front(), 3);

  stop->store(true);
  t.join();
  *slot.lock() = "/bye";
  EXPECT_FALSE(events->pop_for(10ms));
  EXPECT_EQ(*slot.lock(), "/bye");
}

}  // namespace
}  // namespace wendral::session
