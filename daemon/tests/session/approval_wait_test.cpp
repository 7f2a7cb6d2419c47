/*
 * Checks how a session start waits for approval and for the event stream's hello, and what ends
 * each wait. The rig replaces real pauses with counted ones, so a test acts at a chosen pause
 * through `on_pause`, or at a chosen event check through `on_check`, and then compares the counts.
 * Two minutes of waiting are 240 pauses, or half a second each. Callbacks are set before
 * `rig.start()`, which returns only once the start has succeeded or failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "daemon/src/session/session_start.h"
#include "daemon/tests/session/start_rig.h"

namespace wendral::session {
namespace {

using common::log::CaptureSink;
using common::log::ScopedSink;
using testing::StartRig;

TEST(ApprovalWait, KeyValidityComesOnlyFromAnArrayOfObjects) {
  struct Case {
    const char* answer;
    uint64_t validity;
  };
  // Only a non-negative number inside an array's object counts; other shapes fall back to 1, and
  // -5 must not wrap to a huge unsigned value.
  const std::vector<Case> cases = {
      {R"([{"key_validity_minutes": 1440}])", 1440},
      {R"({"key_validity_minutes": 1440})", 1},
      {"[]", 1},
      {R"([{"key_validity_minutes": -5}])", 1},
      {R"([{"key_validity_minutes": "1440"}])", 1},
      {R"([{"approved": true}])", 1},
      {R"([1440])", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registration_key_validity(nlohmann::json::parse(c.answer)), c.validity) << c.answer;
  }
}

TEST(ApprovalWait, PendingRegistrationRegistersAgainEverySixtySeconds) {
  StartRig rig(/*approve=*/false);
  rig.serve_relay_servers(3);
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  // An administrator approves the device after the second pass.
  rig.on_pause = [&](int n) {
    // Pause 130 is 65 s in: after the second pass at pause 120 and before the third at 240, which
    // is the first to see the approval.
    if (n == 130) {
      auto state = rig.service.state();
      for (auto& d : state->devices) d.approved = true;
    }
  };
  rig.services.events = &rig.events;
  auto r = rig.start();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The third pass finds the device approved and so does not log the line again.
  EXPECT_EQ(sink->count("Waiting for client to be approved"), 2u);
  // Three passes: pending at 0 s and 60 s, approved at 120 s.
  EXPECT_EQ(rig.requests("POST", "/api/client/version/").size(), 3u);
  EXPECT_EQ(rig.events.starts, 3);
  EXPECT_TRUE(rig.session->vpn_fields.approved);
  // Then the hello wait: no acknowledgement, about 30 s more.
  EXPECT_EQ(rig.pauses, 240 + 61);
  EXPECT_TRUE(sink->contains("This server does not appear to support long-lived connections."));
}

TEST(ApprovalWait, AfterTheHelloOnlyApprovalWithAConfigurationUpdateEndsTheWait) {
  StartRig rig(/*approve=*/false);
  rig.serve_relay_servers(3);
  rig.events.hello_on_start = true;
  int approved_at = 0;
  rig.events.on_check = [&](Session& s, int call) {
    if (call == 5) {  // an "approved" event
      s.vpn_fields.approved = true;
      approved_at = rig.pauses;
    }
    if (call == 20) s.vpn_fields.update_config = true;  // an "update_config" event
  };
  auto r = rig.start();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The fifth check comes after the fifth pause, so checks and pauses advance together.
  EXPECT_EQ(approved_at, 5);
  EXPECT_EQ(rig.events.checks, 20);  // the approval alone did not end it
  EXPECT_TRUE(rig.session->vpn_fields.update_config);  // left for the first tick
  // One registration pass in the first wait, one at the start of the second.
  EXPECT_EQ(rig.requests("POST", "/api/client/version/").size(), 1u);
}

TEST(ApprovalWait, DestroyEndsEachWaitWithinOnePause) {
  struct Case {
    const char* wait;
    bool approve;
    bool hello;
  };
  // The two flags choose the wait: unapproved without a hello stays in the first, a hello moves it
  // to the second, and an approved device has only the hello left to wait for.
  const std::vector<Case> cases = {
      {"first", false, false},
      {"second", false, true},
      {"hello", true, false},
  };
  for (const auto& c : cases) {
    StartRig rig(c.approve);
    rig.serve_relay_servers(3);
    rig.events.hello_on_start = c.hello;
    rig.on_pause = [&](int n) {
      if (n == 7) rig.registry->set_session_status(rig.handle, SessionStatus::Destroy);
    };
    auto r = rig.start();
    ASSERT_FALSE(r.has_value()) << c.wait;
    EXPECT_EQ(r.error(),
              Exception(ExceptionType::ClientRequestedToStop, "The session was destroyed"))
        << c.wait;
    // The status changes during pause 7 and no eighth follows, so each wait must look at it after
    // every pause.
    EXPECT_EQ(rig.pauses, 7) << c.wait;
  }
}

TEST(ApprovalWait, AnApprovedSessionOnlyWaitsForTheHello) {
  StartRig rig;
  rig.serve_relay_servers(3);
  // Set on the session rather than the service, so the start has no reason to register or ask for
  // approval, as the empty request lists below confirm.
  rig.session->vpn_fields.approved = true;
  rig.on_pause = [&](int n) {
    if (n == 3) rig.events.set_status(rig.handle, NotificationStatus::Active);
  };
  auto r = rig.start();
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  // The handler turns active during the third pause, and the wait ends without a fourth.
  EXPECT_EQ(rig.pauses, 3);
  EXPECT_TRUE(rig.requests("POST", "/api/client/registration/").empty());
  EXPECT_TRUE(rig.requests("POST", "/api/client/version/").empty());
  EXPECT_EQ(rig.events.starts, 0);

  // A handler that has ended stops the hello wait at once.
  StartRig ended;
  ended.serve_relay_servers(3);
  ended.session->vpn_fields.approved = true;
  // Set before the start, so the wait sees it without pausing; a failed handler does not fail the
  // start.
  ended.events.set_status(ended.handle, NotificationStatus::Failed);
  ASSERT_TRUE(ended.start().has_value());
  EXPECT_EQ(ended.pauses, 0);
}

}  // namespace
}  // namespace wendral::session
