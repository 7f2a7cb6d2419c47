// The registry's central race: a session start holds the sessions lock and
// pauses, a login-side writer waits for the front end to take its text, and
// the connect thread destroys the session. Destroy must end both waits within
// one pause each, finish, and leave the tables as they were, and the deadlock
// detector, switched on, must find nothing. Repeated with the destroy landing
// at different points of the pauses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/lock_tracking.h"
#include "common/log.h"
#include "daemon/src/session/deadlock_detection.h"
#include "daemon/src/session/registry.h"
#include "daemon/tests/session/session_test_support.h"

namespace wendral::session {
namespace {

using namespace std::chrono_literals;

// Which thread is pausing: 1 the start, 2 the message writer.
thread_local int t_role = 0;

// Notes the moment destroy has written the Destroy status (its next line) and
// any detector report; drops everything else.
class DestroyWatch final : public common::log::Sink {
 public:
  std::atomic<bool> status_written{false};
  std::atomic<int> reports{0};
  void write(const common::log::Record& r) override {
    if (r.message == "Getting SessionID lock for session destroy") status_written = true;
    if (r.message.find("deadlocks detected") != std::string_view::npos) ++reports;
  }
};

TEST(SessionRegistryCapstone, DestroyEndsAStartAndAMessageWaitWithinOnePause) {
  constexpr int kRounds = 12;
  auto watch = std::make_shared<DestroyWatch>();
  common::log::ScopedSink scope(watch, common::log::Level::Trace);
  common::lock_tracking::set_enabled(true);

  std::atomic<int> late_pauses[3] = {};  // pauses begun after the Destroy status
  Registry::Settings settings;
  settings.session_pause = 200ms;
  settings.message_poll = 40ms;
  settings.sleep = [&](std::chrono::nanoseconds d) {
    if (watch->status_written) ++late_pauses[t_role];
    std::this_thread::sleep_for(d);
  };
  auto r = Registry::create(settings);
  const auto lengths_before = testing::session_table_lengths(*r);

  // The detector's check, run often for the whole test.
  std::atomic<bool> stop_checking{false};
  std::thread checker([&] {
    while (!stop_checking) {
      (void)report_deadlocks();
      std::this_thread::sleep_for(5ms);
    }
  });

  std::mt19937 random(23);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    watch->status_written = false;
    for (auto& n : late_pauses) n = 0;
    const SessionHandle h = testing::add_session(*r);

    std::atomic<bool> started{false};
    SessionHandle start_result = 99;
    std::optional<Exception> start_error;
    std::thread start([&] {
      t_role = 1;
      start_result = r->start_session(h, [&](Session& s) -> ExResult<void> {
        started = true;
        for (int i = 0; i < 100; ++i) {
          if (auto paused = s.sleep_unless_destroyed(); !paused) {
            start_error = paused.error();
            return paused;
          }
        }
        return ex(ExceptionType::ClientRequestedToStop, "never destroyed");
      });
    });
    // However slowly the new thread is scheduled (at most a minute).
    const auto until = std::chrono::steady_clock::now() + 1min;
    while (!started && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(started.load());

    std::thread writer([&] {
      t_role = 2;
      r->queue_handle_message(h, "/auth Succeeded");
    });
    for (int i = 0; i < 1000 && !r->session_message_pending(h); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    // Land the destroy anywhere within a start pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 220));
    std::thread destroyer([&] { r->destroy_session(h); });

    destroyer.join();
    start.join();
    writer.join();
    EXPECT_EQ(start_result, 0);
    ASSERT_TRUE(start_error.has_value());
    EXPECT_EQ(start_error->message, "The session was destroyed");
    EXPECT_LE(late_pauses[1].load(), 1);
    EXPECT_LE(late_pauses[2].load(), 1);
    EXPECT_EQ(testing::session_table_lengths(*r), lengths_before);
  }
  stop_checking = true;
  checker.join();
  EXPECT_EQ(report_deadlocks(), 0u);
  EXPECT_EQ(watch->reports.load(), 0);
  const auto counts = common::lock_tracking::record_counts();
  EXPECT_EQ(counts.holdings, 0u);
  EXPECT_EQ(counts.waiters, 0u);
  common::lock_tracking::set_enabled(false);
}

}  // namespace
}  // namespace wendral::session
