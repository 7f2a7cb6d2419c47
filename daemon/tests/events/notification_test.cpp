// The local event queue and the handling of queued events, without a stream:
// events go in through queue_event as the stream task queues them.
#include "daemon/src/events/notification.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "daemon/tests/events/events_test_support.h"

namespace wendral::events {
namespace {

using session::LocalEvent;
using session::NotificationStatus;
namespace log = common::log;

constexpr const char* kStress = "Local event queue is under stress";
constexpr const char* kWakeId = "3f2a9c1e-5b7d-4e21-9a0b-6c8d1e2f3a4b";

class Notifications : public ::testing::Test {
 protected:
  Notifications() {
    (*s.registry->localevents.write("test"))[s.handle] = session::LocalEventQueue{};
  }
  static session::RegistrySettings on(const common::Clock& clock) {
    session::RegistrySettings settings;
    settings.clock = &clock;
    return settings;
  }
  session::LocalEventQueue queue() { return *(*s.registry->localevents.write("test"))[s.handle]; }
  size_t queued() { return queue().events.size(); }
  void set_status(NotificationStatus status) {
    (*s.registry->eventsource.write("test"))[s.handle] =
        session::EventSource{status, "https://127.0.0.1:1/api/client/notifications/"};
  }
  void check() { check_server_notifications(*s.registry, *s.session, s.session->vpn_fields); }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope{sink, log::Level::Trace};
  common::FakeClock clock;
  // A closed port: nothing here may reach a server.
  testing::RegisteredSession s{"https://127.0.0.1:1", on(clock)};
};

// A full queue keeps the newest 50: the oldest go, counted in one Warn of the
// drain. Both warnings come at most once a minute.
TEST_F(Notifications, QueueKeepsTheNewestFiftyAndWarnsAtMostOnceAMinute) {
  constexpr const char* kDropped = "Local event queue was full: dropped the 2 oldest events";
  for (int round = 0; round < 3; ++round) {
    sink->clear();
    for (int i = 1; i <= 52; ++i) {
      ASSERT_TRUE(queue_event(*s.registry, s.handle, {"message", std::to_string(i)}));
    }
    EXPECT_EQ(queued(), 50u);
    EXPECT_EQ(queue().events.front(), (LocalEvent{"message", "3"})) << round;
    EXPECT_EQ(queue().events.back(), (LocalEvent{"message", "52"})) << round;
    check();
    EXPECT_EQ(queued(), 0u);
    // Round 1 comes within the minute of round 0's warnings; round 2 after it,
    // and its drain reports round 1's drops as well.
    EXPECT_EQ(sink->count(kStress), round == 1 ? 0u : 1u) << round;
    EXPECT_EQ(sink->count(kDropped), round == 0 ? 1u : 0u) << round;
    EXPECT_EQ(sink->count("dropped the 4 oldest events"), round == 2 ? 1u : 0u) << round;
    if (round == 1) clock.advance(std::chrono::minutes(1));
  }
}

// The probe's flood at the VPN tick's pace: 8 events of 64 KiB every 50 ms
// for 10 s, a drain every 250 ms. The log gets one short stress warning.
TEST_F(Notifications, AFloodOfLargeEventsLeavesTheLogSmall) {
  log::ScopedSink info(sink, log::Level::Info);
  const std::string data(64 * 1024 - 64, 'x');
  for (int burst = 1; burst <= 200; ++burst) {
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(queue_event(*s.registry, s.handle, {"update_config", data}));
    }
    clock.advance(std::chrono::milliseconds(50));
    if (burst % 5 == 0) check();
  }
  size_t bytes = 0;
  for (const auto& line : sink->lines()) bytes += line.message.size();
  EXPECT_EQ(sink->count(kStress), 1u);
  EXPECT_LT(bytes, 16u * 1024);
  EXPECT_TRUE(s.session->vpn_fields.update_config);
}

TEST_F(Notifications, EventsWithoutQueueOrBeyondTheTable) {
  (*s.registry->localevents.write("test"))[s.handle].reset();
  EXPECT_TRUE(queue_event(*s.registry, s.handle, {"approved", ""}));  // discarded quietly
  EXPECT_FALSE(queue_event(*s.registry, 40, {"approved", ""}));       // ends the stream
  check();  // no queue: nothing to do
  EXPECT_FALSE(s.session->vpn_fields.approved);
}

struct HandlingCase {
  const char* name;
  std::vector<LocalEvent> events;
  bool approved;
  bool update_config;
  std::vector<std::string> woken;
};

class NotificationHandling : public Notifications,
                             public ::testing::WithParamInterface<HandlingCase> {};

TEST_P(NotificationHandling, ActsOnEveryQueuedEventInOrder) {
  set_status(NotificationStatus::Active);
  for (const auto& e : GetParam().events) ASSERT_TRUE(queue_event(*s.registry, s.handle, e));
  check();
  const auto& fields = s.session->vpn_fields;
  EXPECT_EQ(fields.approved, GetParam().approved);
  EXPECT_EQ(fields.update_config, GetParam().update_config);
  std::vector<std::string> woken;
  for (const auto& id : fields.wake_from_suspend) woken.push_back(id.to_string());
  EXPECT_EQ(woken, GetParam().woken);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(sink->count("Found an event to handle in the local event queue"),
            GetParam().events.size());
}

INSTANTIATE_TEST_SUITE_P(
    Events, NotificationHandling,
    ::testing::Values(
        HandlingCase{"ApprovedThenUnapproved", {{"approved", ""}, {"unapproved", ""}}, false, false, {}},
        HandlingCase{"UnapprovedThenApproved", {{"unapproved", ""}, {"approved", "x"}}, true, false, {}},
        HandlingCase{"TypeWithBlankIsUnknown", {{"approved ", ""}, {"message", "approved"}}, false, false, {}},
        HandlingCase{"UpdateConfigManyTimes",
                     std::vector<LocalEvent>(10, LocalEvent{"update_config", ""}), false, true, {}},
        HandlingCase{"WakeTwiceIsOnce",
                     {{"wake_from_suspend", kWakeId}, {"wake_from_suspend", "{3F2A9C1E5B7D4E219A0B6C8D1E2F3A4B}"}},
                     false, false, {kWakeId}},
        // "peer-1" filters to "e1"; a hex digit outside the UUID makes 33.
        HandlingCase{"WakeWithoutUuid",
                     {{"wake_from_suspend", "peer-1"}, {"wake_from_suspend", std::string("a ") + kWakeId}},
                     false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A Failed handler starts again after its wait: the events its stream left
// are acted on meanwhile, and the restart empties the queue.
TEST_F(Notifications, FailedHandlerRestartsAfterItsWait) {
  set_status(NotificationStatus::Failed);
  ASSERT_TRUE(queue_event(*s.registry, s.handle, {"approved", ""}));
  check();
  EXPECT_FALSE(sink->contains("Starting notification handler..."));
  EXPECT_TRUE(s.session->vpn_fields.approved);
  clock.advance(std::chrono::milliseconds(1250));
  ASSERT_TRUE(queue_event(*s.registry, s.handle, {"update_config", ""}));
  check();
  EXPECT_TRUE(sink->contains("handler stopped"));
  EXPECT_TRUE(sink->contains("Starting notification handler..."));
  EXPECT_FALSE(s.session->vpn_fields.update_config);
  EXPECT_EQ(queued(), 0u);
  // Without a signing certificate the start cannot reach its stream: Failed
  // again (with a Warn), so a later check retries.
  EXPECT_EQ((*s.registry->eventsource.write("test"))[s.handle]->status, NotificationStatus::Failed);
  EXPECT_TRUE(sink->contains("Notification handler did not start: Cannot sign"));
}

// Restarts that fail at once (here: no signing certificate) are paced too:
// over a simulated minute of checks every 40 ms, five restarts (waits of
// about 1, 2, 4, 8 and 16 s), not one per check.
TEST_F(Notifications, RestartsOfAFailingHandlerWaitLongerEachTime) {
  set_status(NotificationStatus::Failed);
  for (int i = 0; i < 1500; ++i) {
    clock.advance(std::chrono::milliseconds(40));
    check();
  }
  EXPECT_EQ(sink->count("Starting notification handler..."), 5u);
  EXPECT_EQ(sink->count("handler stopped"), 5u);
}

TEST_F(Notifications, RunningHandlerIsNotRestarted) {
  for (auto status : {NotificationStatus::Starting, NotificationStatus::AwaitingAck,
                      NotificationStatus::Active, NotificationStatus::Stopped}) {
    set_status(status);
    ASSERT_TRUE(queue_event(*s.registry, s.handle, {"approved", ""}));
    check();
    EXPECT_EQ((*s.registry->eventsource.write("test"))[s.handle]->status, status);
    EXPECT_TRUE(s.session->vpn_fields.approved);
    s.session->vpn_fields.approved = false;
  }
  EXPECT_FALSE(sink->contains("Starting notification handler..."));
}

TEST_F(Notifications, HelloAckFollowsTheStatus) {
  (*s.registry->eventsource.write("test"))[s.handle].reset();
  EXPECT_FALSE(wait_for_hello_ack(*s.registry, s.handle));
  EXPECT_TRUE(sink->contains("Session not registered."));
  set_status(NotificationStatus::Starting);
  EXPECT_FALSE(wait_for_hello_ack(*s.registry, s.handle));
  EXPECT_TRUE(sink->contains("Still waiting on ACK, status=Starting"));
  set_status(NotificationStatus::Active);
  EXPECT_TRUE(wait_for_hello_ack(*s.registry, s.handle));
  // A start while Active is refused and changes nothing.
  start_handler(*s.registry, *s.session);
  EXPECT_TRUE(sink->contains("Already started/ing notification handler"));
  EXPECT_TRUE(wait_for_hello_ack(*s.registry, s.handle));
}

TEST(LocalEventsText, QuotesBothTextsAndCutsLongOnes) {
  session::LocalEventQueue queue;
  EXPECT_EQ(local_events_text(queue), "[]");
  queue.events = {{"a", "x\"y"}, {"b", ""}, {"c", std::string(65536, 'z')}};
  EXPECT_EQ(local_events_text(queue), "[(\"a\", \"x\\\"y\"), (\"b\", \"\"), (\"c\", \"" +
                                          std::string(64, 'z') + "\"... (65536 bytes))]");
}

}  // namespace
}  // namespace wendral::events
