// The outbound queue and its monitor against a plain-HTTP control-service
// fixture; the monitor's waits run on a fake clock.
#include "daemon/src/events/outbound_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/testing/refused_calls.h"
#include "common/testing/testing.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/events/events_test_support.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::events {
namespace {

namespace log = common::log;
using fixtures::ControlService;
using fixtures::Reply;
using session::OutboundMessage;

size_t wake_posts(const ControlService& service) {
  size_t n = 0;
  for (const auto& r : service.requests()) n += r.method == "POST" && r.path == kWakePath;
  return n;
}

TEST(OutboundQueue, SeventySixthPushDropsTheOldest) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink, log::Level::Debug);
  session::OutboundQueue queue;
  for (int i = 0; i < 76; ++i) queue_message(queue, {"https://c", "/u", std::to_string(i)});
  const auto q = queue.lock();
  ASSERT_EQ(q->size(), 75u);
  EXPECT_EQ(q->front().body, "1");
  EXPECT_EQ(q->back().body, "75");
  EXPECT_EQ(sink->count("Oudbound message queue full"), 1u);
  EXPECT_TRUE(sink->contains("queue_message: dropping oldest queued message: \"0\""));
  EXPECT_EQ(outbound_debug(wake_notice("https://c")),
            "OutboundMessage { host_url: \"https://c\", uri: \"/api/client/events/wake/\", body: \"\" }");
}

class OutboundMonitor : public ::testing::Test {
 protected:
  OutboundMonitor() { s.sign_up_with(service, dir / "keys"); }
  session::OutboundChannel& channel() { return s.session->outbound; }
  void run() {
    monitor_queue(fake.timing(), *s.registry, s.handle, channel().stop, channel().queue);
  }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope{sink, log::Level::Debug};
  common::testing::TempDir dir;
  ControlService service;
  testing::RegisteredSession s{""};
  testing::FakeTiming fake;
};

TEST_F(OutboundMonitor, BacksOffWhileFailingAndResetsOnSuccess) {
  for (int i = 0; i < 3; ++i) service.script("POST", std::string(kWakePath), Reply::detail(503, "busy"));
  queue_message(*channel().queue, wake_notice(s.session->vpn_server));
  // Waiting time by the number of posts made so far.
  std::map<size_t, common::Nanos> waited;
  fake.on_sleep = [&](common::Nanos d) {
    const size_t posts = wake_posts(service);
    waited[posts] += d;
    if (posts == 4 && waited[4] >= common::Millis(600)) *channel().stop->lock() = true;
    if (waited[posts] > common::Seconds(120)) *channel().stop->lock() = true;  // bound
  };
  run();
  EXPECT_EQ(wake_posts(service), 4u);
  // 1.5, 2.5, 3.5 s, then 0.5 s, each rounded up to whole 200 ms polls.
  EXPECT_EQ(waited[1], common::Millis(1600));
  EXPECT_EQ(waited[2], common::Millis(2600));
  EXPECT_EQ(waited[3], common::Millis(3600));
  EXPECT_EQ(waited[4], common::Millis(600));
  EXPECT_EQ(sink->count("Error sending outbound message: Exception { exception_type: ServiceError"), 3u);
  EXPECT_EQ(sink->count("Sent outbound message to control service"), 1u);
  EXPECT_TRUE(sink->contains("Exiting outbound message queue monitor"));
  EXPECT_TRUE(channel().queue->lock()->empty());
}

TEST_F(OutboundMonitor, MessageForAnotherServerIsDroppedUnsent) {
  queue_message(*channel().queue, wake_notice("https://elsewhere.example"));
  common::Nanos total{};
  fake.on_sleep = [&](common::Nanos d) {
    total += d;
    if (total >= common::Seconds(2)) *channel().stop->lock() = true;
  };
  run();
  EXPECT_EQ(wake_posts(service), 0u);
  EXPECT_EQ(sink->count("Error sending outbound message, unknown server"), 1u);
  EXPECT_TRUE(channel().queue->lock()->empty());
}

TEST_F(OutboundMonitor, FailedPostOntoAFullQueueIsDropped) {
  Reply slow = Reply::detail(503, "busy");
  slow.stall = std::chrono::milliseconds(1500);
  service.script("POST", std::string(kWakePath), slow);
  queue_message(*channel().queue, {s.session->vpn_server, std::string(kWakePath), "{\"first\":1}"});
  // While the post waits for its answer, the tick fills the queue.
  std::thread filler([&] {
    for (int i = 0; i < 500 && wake_posts(service) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 75; ++i) queue_message(*channel().queue, {"https://x", "/u", "queued"});
  });
  fake.on_sleep = [&](common::Nanos) { *channel().stop->lock() = true; };
  run();
  filler.join();
  EXPECT_TRUE(sink->contains(
      "Pending outbound queue full, dropping message OutboundMessage { host_url: \"" +
      s.session->vpn_server + "\", uri: \"/api/client/events/wake/\", body: \"{\\\"first\\\":1}\" }"));
  const auto q = channel().queue->lock();
  ASSERT_EQ(q->size(), 75u);
  EXPECT_EQ(q->front().body, "queued");
}

// A monitor the system cannot start is the bring-up's error, not the end of
// the process.
TEST_F(OutboundMonitor, AMonitorThatCannotStartIsAnError) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  // The fixture's session already runs threads: the child starts afresh
  // (ThreadSanitizer refuses to start threads after forking a threaded process).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!common::testing::refuse_new_threads()) std::_Exit(2);
        const auto started = start_outbound_monitor(*s.registry, *s.session, fake.timing());
        const bool refused = !started &&
                             started.error().message.starts_with("failed to spawn thread: ") &&
                             !channel().monitor.joinable();
        // This child set up a fixture of its own (threadsafe style), whose
        // directory _Exit would leave behind.
        std::error_code ignored;
        std::filesystem::remove_all(dir.path(), ignored);
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OutboundMonitor, DestroyedSessionStopsItsMonitor) {
  ASSERT_TRUE(start_outbound_monitor(*s.registry, *s.session, fake.timing()));
  const auto h = s.handle;
  s.session = nullptr;
  // The registry drops the record outside its locks; dropping it stops the
  // monitor and waits for it.
  s.registry->destroy_session(h);
  EXPECT_TRUE(sink->contains("Exiting outbound message queue monitor"));
}

}  // namespace
}  // namespace wendral::events
