// The stream task against a plain-HTTP control-service fixture: how the
// server's answer and its event types move the handler's status and queue.
#include "daemon/src/events/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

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
  session::LocalEventQueue queued() {
    return *(*s.registry->localevents.write("test"))[s.handle];
  }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope{sink, log::Level::Debug};
  common::testing::TempDir dir;
  ControlService service;
  testing::RegisteredSession s{""};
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
  EXPECT_EQ(queued(), (session::LocalEventQueue{{" hello", "a"}, {"message", "b"}, {"approved", "c"}}));
  EXPECT_TRUE(sink->contains("'hello' event received, long-lived connection active."));
  // The server closes after "hello": Failed, and the next check starts again.
  service.events().close_all();
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Failed; }));
  check_server_notifications(*s.registry, *s.session, s.session->vpn_fields);
  EXPECT_EQ(status(), NotificationStatus::Starting);
  EXPECT_FALSE(s.session->vpn_fields.approved);  // discarded by the restart
  EXPECT_TRUE(queued().empty());
}

// The probe: a line that never ends. The reader stops at the limit, the
// stream ends as Failed, and the next check opens a new one.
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
  check_server_notifications(*s.registry, *s.session, s.session->vpn_fields);
  EXPECT_TRUE(service.events().wait_for_opened(2, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace wendral::events
