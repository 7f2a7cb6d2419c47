/*
 * Exercises the session tables, the one-text message slot of a session and the VPN table, partly
 * through the registry's calls and partly by looking into the tables. Adding a session yields a
 * handle that indexes parallel tables; destroying it empties its entries and cuts empty ones off
 * the end. The queue tests count the writer's pauses and let a hook act as the reader during them,
 * so a wait is measured in pauses. Log checks need the capture sink installed before the calls
 * they observe. VPN handles follow the same grow and shrink pattern, and the last test tears down
 * a VPN and its session together.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/lock_tracking.h"
#include "common/log.h"
#include "daemon/src/session/registry.h"
#include "daemon/tests/session/session_test_support.h"

namespace wendral::session {
namespace {

using namespace std::chrono_literals;
using common::log::CaptureSink;
using common::log::ScopedSink;
using testing::add_session;
using testing::PausedRegistry;
using testing::session_table_lengths;
using testing::StandInVpn;

// The expected lengths of ten session tables, which must agree with one another. For example,
// all(3) means entries 0, 1 and 2 in each of them.
std::vector<size_t> all(size_t n) { return std::vector<size_t>(10, n); }

// A new handle is the current table length, so which number comes next depends on how far the last
// destroy could shorten the tables. Entry 0 is permanently empty, which leaves 0 free to mean "no
// session".
TEST(SessionRegistry, HandlesAreDenseAndReusedOnlyAfterTheTablesShrink) {
  auto r = Registry::create();
  EXPECT_EQ(session_table_lengths(*r), all(1));  // entry 0 only
  EXPECT_EQ(add_session(*r), 1);
  EXPECT_EQ(add_session(*r), 2);
  EXPECT_EQ(session_table_lengths(*r), all(3));

  // Handle 2 is the last entry, so the length falls from 3 to 2 and the next session gets 2 again.
  r->destroy_session(2);
  EXPECT_EQ(session_table_lengths(*r), all(2));
  EXPECT_EQ(add_session(*r), 2);

  r->destroy_session(1);  // leaves an empty entry 1 below the live 2
  EXPECT_EQ(session_table_lengths(*r), all(3));
  // Entry 1 is free but not reused: the live 2 holds the length at 3, so 3 is the next handle.
  EXPECT_EQ(add_session(*r), 3);

  // A record that already has a handle keeps it and adds nothing.
  auto again = std::make_unique<Session>("network");
  again->handle = 2;
  EXPECT_EQ(r->make_session_static(again), 2);
  // The registry takes over a record only when it registers it; this one already had a handle, so
  // it still belongs to the caller.
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(session_table_lengths(*r), all(4));

  r->destroy_session(3);
  r->destroy_session(2);  // 1 is empty too: back to entry 0 alone
  EXPECT_EQ(session_table_lengths(*r), all(1));
}

TEST(SessionRegistry, InsertFillsEveryTableAndDestroyEmptiesIt) {
  auto r = Registry::create();
  const SessionHandle h = add_session(*r);
  EXPECT_EQ(r->get_session_status(h), SessionStatus::Active);
  EXPECT_NE((*r->relays.read("test"))[h], nullptr);
  EXPECT_EQ((*r->sessions.read("test"))[h]->handle, h);

  // The test keeps its own reference, so the abort flag can still be read after the destroy,
  // whatever happens to the one in the table.
  auto abort = std::make_shared<NotificationAbortHandle>();
  (*r->abort_handles.write("test"))[h] = abort;
  r->set_config(h, "server_csrftoken", "c1");
  r->set_config(h, "server_sessionid", "s1");
  ASSERT_TRUE(r->set_callback_address(h, "127.0.0.1:40123"));
  r->set_session_message(h, "/auth Succeeded");
  // Without a live entry above h, the destroy would cut entry 1 off, and indexing the tables with
  // h further down would run past their end.
  const SessionHandle keep = add_session(*r);  // keeps the tables long

  r->destroy_session(h);
  EXPECT_TRUE(abort->aborted());
  EXPECT_EQ(r->get_session_status(h), std::nullopt);
  EXPECT_EQ(r->csrf_token(h), std::nullopt);
  EXPECT_EQ(r->session_id(h), std::nullopt);
  EXPECT_EQ(r->take_callback_address(h), std::nullopt);
  EXPECT_FALSE(r->session_message_pending(h));
  EXPECT_EQ((*r->relays.read("test"))[h], nullptr);
  EXPECT_EQ((*r->sessions.read("test"))[h], nullptr);
  EXPECT_EQ(r->get_session_status(keep), SessionStatus::Active);
}

TEST(SessionRegistry, UnknownHandlesAreReportedAndChangeNothing) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  auto r = Registry::create();
  const SessionHandle h = add_session(*r);

  // Entry 0 lies inside the tables, so reading it gives nothing and logs nothing. Handle 7 is past
  // the end and is logged as invalid.
  EXPECT_EQ(r->get_session_status(0), std::nullopt);  // the permanent empty entry
  EXPECT_FALSE(sink->contains("Failed to get session status"));
  EXPECT_EQ(r->get_session_status(7), std::nullopt);
  EXPECT_TRUE(sink->contains("Failed to get session status 7 as the handle is invalid"));

  // Writing is stricter than reading: entry 0 is refused with the same message as a handle beyond
  // the tables, so it cannot become live by accident.
  r->set_session_status(0, SessionStatus::Running);  // entry 0 stays empty
  EXPECT_TRUE(sink->contains("Failed to set session status 0 to Some(Running) as the handle is invalid"));
  EXPECT_EQ(r->get_session_status(0), std::nullopt);

  // Destroying a handle beyond the tables only tries the status write.
  r->destroy_session(9);
  EXPECT_TRUE(sink->contains("Failed to set session status 9 to Some(Destroy) as the handle is invalid"));
  EXPECT_FALSE(sink->contains("Destroyed session"));
  EXPECT_EQ(session_table_lengths(*r), all(2));

  // The two keys take different routes, username to the session and server_csrftoken to a login
  // table, and each route logs the bad handle once.
  r->set_config(9, "username", "bob");
  r->set_config(9, "server_csrftoken", "c");
  EXPECT_EQ(sink->count("Session handle 9 is invalid"), 2u);
  r->set_session_message(9, "/auth Failed");
  EXPECT_EQ(r->take_session_message(9), std::nullopt);
  // The set and the take above add one line each to the two from set_config, which makes four.
  EXPECT_EQ(sink->count("Session handle 9 is invalid"), 4u);
  EXPECT_FALSE(r->session_message_pending(9));
  EXPECT_FALSE(r->set_callback_address(9, "127.0.0.1:1"));

  // The second session keeps entry 1 within the tables after its destroy. The handle is then in
  // range but empty, which is logged as "is None" and not as invalid.
  const SessionHandle second = add_session(*r);
  r->destroy_session(h);  // entry 1 stays, empty, below the live 2
  r->set_config(h, "username", "bob");
  EXPECT_TRUE(sink->contains("Session 1 is None"));
  EXPECT_EQ(r->get_session_status(second), SessionStatus::Active);
}

TEST(SessionRegistry, SetConfigReachesTheSessionOrTheLoginTables) {
  auto r = Registry::create();
  const SessionHandle h = add_session(*r);
  r->set_config(h, "username", "bob@example.com");
  r->set_config(h, "server_csrftoken", "tok");
  r->set_config(h, "server_sessionid", "sid");
  r->set_config(h, "no_such_key", "x");  // the session's error is dropped
  EXPECT_EQ(r->csrf_token(h), "tok");
  EXPECT_EQ(r->session_id(h), "sid");
  // The reference below points into the table, so this guard has to stay alive for as long as the
  // session is looked at.
  auto s = r->sessions.write("test");
  const Session& session = *(*s)[h];
  EXPECT_EQ(session.username, "bob@example.com");
  // The tokens went to the tables, not to the session's cookies.
  EXPECT_TRUE(session.session_headers.empty());
}

TEST(SessionRegistry, StartRunsUnderTheSessionsLockAndRecordsItsFailure) {
  auto r = Registry::create();
  const SessionHandle h = add_session(*r);
  bool locked_during_start = false;
  EXPECT_EQ(r->start_session(h,
                             [&](Session&) -> ExResult<void> {
                               // The probe runs inside the start callback, so finding the lock
                               // taken shows that start_session holds it while the callback works.
                               // A callback must therefore not wait for something that needs the
                               // sessions table.
                               locked_during_start = !testing::lock_is_free(*r, &Registry::sessions, 50ms);
                               return {};
                             }),
            h);
  EXPECT_TRUE(locked_during_start);
  EXPECT_EQ(r->start_session(h,
                             [](Session&) -> ExResult<void> {
                               return ex(ExceptionType::AuthenticationFailure, "no");
                             }),
            0);
  // Handle 5 has no session, so the result is 0 as for a failed start, but there is no record to
  // note an error in. That is why exactly one error is expected below.
  EXPECT_EQ(r->start_session(5, [](Session&) -> ExResult<void> { return {}; }), 0);
  auto s = r->sessions.write("test");
  ASSERT_EQ((*s)[h]->errors.size(), 1u);
  EXPECT_EQ((*s)[h]->errors[0], Exception(ExceptionType::AuthenticationFailure, "no"));
}

// Runs the stand-in start on a new session with the detector's switch at
// `value`: whether it succeeded and left the session Running.
bool stand_in_start_with(const char* value) {
  Registry::Settings settings;
  // The switch is handed over in the settings, so the tests need not change the environment of the
  // process.
  settings.env = env::fixed({{"WENDRAL_ENABLE_DEADLOCK_DETECTION", value}});
  auto r = Registry::create(settings);
  const SessionHandle h = add_session(*r);
  const bool started = r->start_session(h) == h;
  return started && r->get_session_status(h) == SessionStatus::Running;
}

// The stand-in start reads the detector's switch each time: off, it starts
// nothing and says nothing about it.
TEST(SessionRegistry, StandInStartRunsAndLeavesTheDetectorOffWhenSwitchedOff) {
  auto sink = std::make_shared<CaptureSink>();
  {
    ScopedSink scope(sink);
    // Both "false" and "0" count as off. The death test below uses "no", which counts as on.
    EXPECT_TRUE(stand_in_start_with("false"));
    EXPECT_TRUE(stand_in_start_with("0"));
  }
  EXPECT_FALSE(sink->contains("Starting deadlock detection thread"));
  // The flag belongs to the whole process, so this check also depends on earlier tests having left
  // it off.
  EXPECT_FALSE(common::lock_tracking::enabled());
}

// On, the start turns the lock bookkeeping on; in a child process, since that
// lasts for the life of the process.
TEST(SessionRegistryDeathTest, StandInStartSwitchedOnStartsTheDetector) {
  // The child reports through its exit code: 0 only if the start succeeded, the bookkeeping is on
  // and the thread's log line was seen. std::_Exit skips destructors and exit handlers, so nothing
  // is torn down under a detector thread that may still be running. GoogleTest runs suites whose
  // names end in DeathTest ahead of the others, which keeps the fork away from threads left by
  // other tests.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<CaptureSink>();
        common::log::set_sink(sink);
        const bool ran = stand_in_start_with("no");
        std::_Exit(ran && common::lock_tracking::enabled() &&
                           sink->contains("Starting deadlock detection thread")
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sets a flag when dropped, after checking whether the status table was free.
struct DropProbe {
  Registry& registry;
  std::shared_ptr<std::atomic<int>> result;  // 0 alive, 1 dropped with locks free, 2 under a lock
  ~DropProbe() { *result = testing::lock_is_free(registry, &Registry::status) ? 1 : 2; }
};

TEST(SessionRegistry, DestroyDropsTheRecordAfterReleasingTheLocks) {
  auto r = Registry::create();
  auto session = std::make_unique<Session>("network");
  auto result = std::make_shared<std::atomic<int>>(0);
  auto probe = std::make_shared<DropProbe>(DropProbe{*r, result});
  session->front_end_notice = [probe](const std::string&) {};
  probe.reset();
  const SessionHandle h = r->make_session_static(session);
  r->destroy_session(h);
  EXPECT_EQ(result->load(), 1);
}

// A signature that fails tells the front end through the session's slot.
TEST(SessionRegistry, RegisteredSessionsTellTheFrontEndThroughTheirSlot) {
  auto r = Registry::create();
  add_session(*r);
  // Using the second session shows that the notice is tied to its own handle: the slot of session
  // 1 must still be empty at the end.
  const SessionHandle h = add_session(*r);
  key::FrontEndNotice notice;
  {
    auto sessions = r->sessions.read("test");
    // The function is copied out so that the read guard is gone before it is called; the notice
    // then runs with no sessions lock held by this test.
    notice = (*sessions)[h]->front_end_notice;
  }
  ASSERT_TRUE(notice);
  r->set_session_message(h, "/msg older");
  notice("/msg panic: Error signing, error was: Error");  // replaces, does not wait
  EXPECT_EQ(r->take_session_message(h), "/msg panic: Error signing, error was: Error");
  EXPECT_EQ(r->take_session_message(1), std::nullopt);
}

// Taking a callback address or a message returns it and empties the entry in one call, so a second
// take finds nothing. Clearing a message empties the slot without returning the text.
TEST(SessionRegistry, LoginTablesTakeAndClear) {
  auto r = Registry::create();
  const SessionHandle h = add_session(*r);
  EXPECT_EQ(r->csrf_token(h), std::nullopt);
  ASSERT_TRUE(r->set_callback_address(h, "127.0.0.1:40123"));
  EXPECT_EQ(r->take_callback_address(h), "127.0.0.1:40123");
  EXPECT_EQ(r->take_callback_address(h), std::nullopt);
  r->set_session_message(h, "/open x");
  r->set_session_message(h, "/open y");  // an untaken text is replaced
  EXPECT_TRUE(r->session_message_pending(h));
  EXPECT_EQ(r->take_session_message(h), "/open y");
  EXPECT_EQ(r->take_session_message(h), std::nullopt);
  r->set_session_message(h, "/open z");
  r->clear_session_message(h);
  EXPECT_FALSE(r->session_message_pending(h));
}

// One run of the writer. Pauses are numbered from 1, so a 0 in take_at or destroy_at matches no
// pause. With take_at 3 the hook empties the slot in the third pause, the writer sees that when
// the pause ends, and the total is 3.
struct QueueCase {
  const char* name;
  SessionHandle handle;  // 0 or the registered session (1)
  std::string text;
  int take_at;       // pause during which the reader takes the text (0: never)
  int destroy_at;    // pause during which the session is destroyed (0: never)
  int pauses;        // pauses the writer waited
  bool left_in_slot;
};

// Warning and quality texts are left in the slot and the writer returns without a pause. "/msg
// warning" without the colon is an ordinary text and waits. With handle 0 nothing is stored and
// nothing is waited for.
TEST(SessionMessageQueue, WaitsUntilTakenOrDestroyedUnlessExempt) {
  const QueueCase cases[] = {
      {"no session", 0, "/auth Succeeded", 0, 0, 0, false},
      {"warning", 1, "/msg warning: There may be a problem with your Internet connection.", 0, 0,
       0, true},
      {"quality", 1, "/msg quality: loss 0.1", 0, 0, 0, true},
      {"shorter look-alike waits", 1, "/msg warning", 2, 0, 2, false},
      {"taken during the third pause", 1, "/auth Succeeded", 3, 0, 3, false},
      {"destroyed during the second pause", 1, "/auth Succeeded", 0, 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PausedRegistry r;
    const SessionHandle h = add_session(*r);
    std::optional<std::string> taken;
    // The hook runs inside queue_handle_message, in the writer's pause, and calls back into the
    // registry. A pause must therefore leave free the table locks that a take or a destroy needs.
    r.on_pause = [&](int n) {
      if (n == c.take_at) taken = r->take_session_message(h);
      if (n == c.destroy_at) r->destroy_session(h);
    };
    r->queue_handle_message(c.handle, c.text);
    EXPECT_EQ(r.pauses.load(), c.pauses);
    if (c.take_at != 0) {
      EXPECT_EQ(taken, c.text);
    }
    // In the destroyed case h now lies beyond the shortened tables, and asking about such a handle
    // gives false.
    EXPECT_EQ(r->session_message_pending(h), c.left_in_slot);
  }
}

TEST(SessionMessageQueue, WarnsEveryTenSecondsAndKeepsTheLoginLinkOutOfTheLog) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  PausedRegistry r;
  const SessionHandle h = add_session(*r);
  // 80 ms pauses: 125 of them make 10 s.
  r.on_pause = [&](int n) {
    // 260 pauses of 80 ms are 20.8 s of counted waiting. The warnings fall at pauses 125 and 250,
    // and a third would need pause 375, so exactly two are expected.
    if (n == 260) (void)r->take_session_message(h);
  };
  r->queue_handle_message(h, "/open https://control.test/client/login_o365/?cbp=40123&username=a");
  EXPECT_EQ(r.pauses.load(), 260);
  EXPECT_EQ(sink->count("Still waiting for message queue to be cleared after"), 2u);
  EXPECT_TRUE(sink->contains("Still waiting for message queue to be cleared after 10 seconds"));
  EXPECT_TRUE(sink->contains("Still waiting for message queue to be cleared after 20 seconds"));
  EXPECT_TRUE(sink->contains("Handle based queue message, handle=1 message=/open { redacted }"));
  // The redaction has to hold in all captured lines, the repeated warnings included, and not just
  // in the one that announces the message.
  for (const auto& line : sink->lines()) {
    EXPECT_EQ(line.message.find("login_o365"), std::string::npos) << line.message;
  }
}

// Nobody takes the text (the message thread is gone): the writer, which may
// hold the sessions and VPN locks, gives up at the poll limit and the daemon
// goes on; the text stays for a later reader.
TEST(SessionMessageQueue, AnUntakenMessageEndsTheWaitAtThePollLimit) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  Registry::Settings settings;
  // The limit is a number of pauses and not a time, so with no reader the writer gives up after
  // exactly five.
  settings.message_poll_limit = 5;
  PausedRegistry r(settings);
  const SessionHandle h = add_session(*r);
  r->queue_handle_message(h, "/auth Succeeded");
  EXPECT_EQ(r.pauses.load(), 5);
  EXPECT_TRUE(sink->contains("Waited too long for message queue to be cleared"));
  EXPECT_EQ(r->take_session_message(h), "/auth Succeeded");
}

TEST(SessionMessageQueue, BackgroundWriterRunsOnItsOwnNamedThread) {
  PausedRegistry r;
  const SessionHandle h = add_session(*r);
  // The hook runs on the background thread while the test polls these flags, so they have to be
  // atomic.
  std::atomic<bool> named{false};
  std::atomic<bool> done{false};
  r.on_pause = [&](int) {
    // PR_GET_NAME writes at most 16 bytes with the terminating null, so this zeroed buffer has one
    // byte to spare.
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    named = std::string(name) == "auth_message_qu";  // the kernel keeps 15 bytes
    // done is set after named, so once the test's loop sees done, the result of the name check is
    // already there.
    if (r->take_session_message(h)) done = true;
  };
  ASSERT_TRUE(r->queue_handle_message_in_background(h, "/open https://x/"));
  // Polls for up to 5 s, since the scheduler decides when the new thread first gets to run.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(named.load());
  // The writer returns at once; its thread lets go of the registry as it ends.
  for (int i = 0; i < 500 && r.registry.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  // A count of one means that the background thread has given back its share. Only then can named
  // and done, which the hook holds by reference, go out of scope without a thread still using
  // them.
  EXPECT_EQ(r.registry.use_count(), 1);
}

TEST(SessionMessageQueue, SessionQueueMessageLogsAndWaits) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  PausedRegistry r;
  const SessionHandle h = add_session(*r);
  r.on_pause = [&](int n) {
    if (n == 1) (void)r->take_session_message(h);
  };
  {
    // The session is reached through its table, so the write guard is held during the whole wait,
    // much as in a start. The hook's take still succeeds, which shows that reading the slot does
    // not need the sessions lock.
    auto s = r->sessions.write("test");
    (*s)[h]->queue_message("/msg stdout: Endpoint registration completed successfully.");
  }
  EXPECT_EQ(r.pauses.load(), 1);
  EXPECT_TRUE(sink->contains(
      "Queueing message /msg stdout: Endpoint registration completed successfully."));
}

TEST(VpnRegistry, StopMarksShutsDownAndDropsOutsideTheLock) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  auto r = Registry::create();
  auto first = std::make_shared<StandInVpn::Journal>();
  auto second = std::make_shared<StandInVpn::Journal>();
  EXPECT_EQ(r->vpn_start(std::make_unique<StandInVpn>(*r, first)), 1);
  EXPECT_EQ(r->vpn_start(std::make_unique<StandInVpn>(*r, second)), 2);

  r->stop_vpn(2);
  // The order is the point here: state 3 comes before the shutdown and state 4 after it.
  EXPECT_EQ(second->steps,
            (std::vector<std::string>{"handle 2", "state 3", "shutdown=1", "state 4"}));
  EXPECT_TRUE(second->dropped);
  EXPECT_TRUE(second->table_free_when_dropped);
  // Entry 0 and the live VPN 1 remain; the emptied entry 2 was cut off the end. That is why
  // stopping 2 again reports an invalid handle, and why the third VPN gets 2.
  EXPECT_EQ(r->vpns.read("test")->size(), 2u);
  EXPECT_TRUE(sink->contains("Stopping VPN 2"));

  r->stop_vpn(2);
  EXPECT_TRUE(sink->contains("VPN handle 2 is invalid"));
  auto third = std::make_shared<StandInVpn::Journal>();
  EXPECT_EQ(r->vpn_start(std::make_unique<StandInVpn>(*r, third)), 2);
  r->stop_vpn(1);  // an empty entry below a live one stays
  EXPECT_EQ(r->vpns.read("test")->size(), 3u);
  // Entry 1 is empty but still in range below the live 2, so the message is "is None" and not "is
  // invalid".
  r->stop_vpn(1);
  EXPECT_TRUE(sink->contains("VPN 1 is None"));
  r->stop_vpn(2);
  // Stopping 2 empties the last entry, and the shortening then passes over the empty 1 as well,
  // down to entry 0.
  EXPECT_EQ(r->vpns.read("test")->size(), 1u);
}

TEST(VpnRegistry, ConnectThreadStopClearsEachHandleBeforeUsingIt) {
  auto r = Registry::create();
  std::atomic<SessionHandle> session{add_session(*r)};
  std::atomic<VpnHandle> vpn{0};
  auto journal = std::make_shared<StandInVpn::Journal>();
  // 99 is neither 0 nor the VPN's handle, so the check for 0 fails if the shutdown hook never ran.
  VpnHandle seen_during_shutdown = 99;
  vpn = r->vpn_start(std::make_unique<StandInVpn>(*r, journal, [&] {
    seen_during_shutdown = vpn.load();
  }));
  stop_vpn_and_destroy_session(*r, session, vpn);
  // The cell is zeroed before the VPN is shut down, so whoever reads it during the shutdown finds
  // 0 and not a handle that is about to become invalid.
  EXPECT_EQ(seen_during_shutdown, 0);
  EXPECT_TRUE(journal->dropped);
  EXPECT_EQ(session.load(), 0);
  EXPECT_EQ(session_table_lengths(*r), all(1));
  stop_vpn_and_destroy_session(*r, session, vpn);  // nothing left to do
}

}  // namespace
}  // namespace wendral::session
