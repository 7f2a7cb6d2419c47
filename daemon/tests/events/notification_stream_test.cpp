// The stream task against a plain-HTTP control-service fixture: how the
// server's answer and its event types move the handler's status and queue.
#include "daemon/src/events/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/events/events_test_support.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::events {
namespace {

namespace log = common::log;
using fixtures::ControlService;
using fixtures::Reply;
using session::NotificationStatus;

using testing::eventually;

class NotificationStream : public ::testing::Test {
 protected:
  NotificationStream() { s.sign_up_with(service, dir / "keys"); }
  ~NotificationStream() override {
    s.registry->destroy_session(s.handle);
    EXPECT_TRUE(eventually([] { return running_handlers() == 0; }));
  }
  NotificationStatus status() {
    return (*s.registry->eventsource.write("test"))[s.handle]->status;
  }
  std::vector<session::LocalEvent> queued() {
    return (*s.registry->localevents.write("test"))[s.handle]->events;
  }
  void check() { check_server_notifications(*s.registry, *s.session, s.session->vpn_fields); }
  static session::RegistrySettings on(const common::Clock& clock) {
    session::RegistrySettings settings;
    settings.clock = &clock;
    return settings;
  }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope{sink, log::Level::Debug};
  common::testing::TempDir dir;
  ControlService service;
  common::FakeClock clock;  // the restarts' waits
  testing::RegisteredSession s{"", on(clock)};
};

TEST_F(NotificationStream, RefusedAnswersEndTheStreamAsFailed) {
  Reply plain = Reply::json(200, nlohmann::json::object());
  Reply wrong_type;
  wrong_type.body = "event: hello\ndata: x\n\n";
  wrong_type.content_type = "text/plain";
  for (const Reply& reply : {Reply::detail(500, "boom"), wrong_type, plain}) {
    sink->clear();
    service.script("GET", "/api/client/notifications/", reply);
    start_handler(*s.registry, *s.session);
    ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Failed; }))
        << reply.status << " " << reply.content_type;
    EXPECT_TRUE(sink->contains("Reading event stream returned: "));
    EXPECT_FALSE(wait_for_hello_ack(*s.registry, s.handle));
  }
}

TEST_F(NotificationStream, TypesAreLowerCasedAndOnlyHelloIsTheGreeting) {
  start_handler(*s.registry, *s.session);
  ASSERT_TRUE(service.events().wait_for_opened(1, std::chrono::seconds(20)));
  EXPECT_EQ(status(), NotificationStatus::Starting);
  service.events().push("event:  hello\ndata: a\n\ndata: b\n\nevent: APPROVED\ndata: c\n\n");
  service.events().push_event("Hello", "");
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Active; }));
  EXPECT_EQ(queued(), (std::vector<session::LocalEvent>{
                          {" hello", "a"}, {"message", "b"}, {"approved", "c"}}));
  EXPECT_TRUE(sink->contains("'hello' event received, long-lived connection active."));
  // The server closes after "hello": Failed, and a check after the wait
  // starts again (the events the stream left are acted on meanwhile).
  service.events().close_all();
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Failed; }));
  check();
  EXPECT_TRUE(s.session->vpn_fields.approved);
  clock.advance(std::chrono::milliseconds(1250));
  check();
  EXPECT_EQ(status(), NotificationStatus::Starting);
  EXPECT_TRUE(queued().empty());
}

// The probe: a service that ends every stream at once. Over ten simulated
// seconds of checks every 40 ms, the stream is opened four times (at about 0,
// 1, 3 and 7 s), not at every check. A stream that then holds for a minute
// after its "hello" makes the next restart come after the first wait again.
TEST_F(NotificationStream, RestartsAfterDroppedStreamsWaitLongerEachTime) {
  Reply dropped;
  dropped.content_type = "text/event-stream";
  dropped.body = ": bye\n";
  for (int i = 0; i < 4; ++i) service.script("GET", "/api/client/notifications/", dropped);
  const auto streams = [&] {
    size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == "/api/client/notifications/" ? 1 : 0;
    return n;
  };
  const auto ended = [&] { return status() == NotificationStatus::Failed; };
  start_handler(*s.registry, *s.session);
  ASSERT_TRUE(eventually(ended));
  for (int i = 0; i < 250; ++i) {
    clock.advance(std::chrono::milliseconds(40));
    const size_t before = streams();
    check();
    if (status() == NotificationStatus::Starting) {
      ASSERT_TRUE(eventually([&] { return streams() > before && ended(); })) << i;
    }
  }
  EXPECT_EQ(streams(), 4u);

  // The fifth stream is the fixture's own, which stays open.
  for (int i = 0; i < 500 && status() != NotificationStatus::Starting; ++i) {
    clock.advance(std::chrono::milliseconds(40));
    check();
  }
  ASSERT_TRUE(service.events().wait_for_opened(1, std::chrono::seconds(20)));
  service.events().push_event("hello", "");
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Active; }));
  check();
  clock.advance(std::chrono::minutes(1));
  service.events().close_all();
  ASSERT_TRUE(eventually(ended));
  check();
  clock.advance(std::chrono::milliseconds(1250));
  check();
  EXPECT_EQ(status(), NotificationStatus::Starting);
  EXPECT_TRUE(service.events().wait_for_opened(2, std::chrono::seconds(20)));
}

// The probe: a line that never ends. The reader stops at the limit, the
// stream ends as Failed, and a check after the wait opens a new one.
TEST_F(NotificationStream, EndlessLineEndsTheStreamAndTheNextCheckReconnects) {
  start_handler(*s.registry, *s.session);
  ASSERT_TRUE(service.events().wait_for_opened(1, std::chrono::seconds(20)));
  service.events().push_event("hello", "");
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Active; }));
  const std::string block(16 * 1024, 'x');
  for (int i = 0; i < 5; ++i) service.events().push(block);
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Failed; }));
  EXPECT_TRUE(sink->contains(
      "Reading event stream returned: event stream line longer than 65536 bytes"));
  check();
  clock.advance(std::chrono::milliseconds(1250));
  check();
  EXPECT_TRUE(service.events().wait_for_opened(2, std::chrono::seconds(20)));
}

// A stop destroys the session under its running stream: the stream ends on
// the abort, and finding its handle gone from the tables is no error.
TEST_F(NotificationStream, DestroyedSessionEndsItsStreamWithoutAnError) {
  start_handler(*s.registry, *s.session);
  ASSERT_TRUE(service.events().wait_for_opened(1, std::chrono::seconds(20)));
  service.events().push_event("hello", "");
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Active; }));
  s.registry->destroy_session(s.handle);
  ASSERT_TRUE(eventually([] { return running_handlers() == 0; }));
  EXPECT_TRUE(sink->contains("Stream received abort message"));
  EXPECT_EQ(sink->messages_at(log::Level::Error), std::vector<std::string>{});
  s.handle = 0;  // destroyed here already
}

}  // namespace
}  // namespace wendral::events
