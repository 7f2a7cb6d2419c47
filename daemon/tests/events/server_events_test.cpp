// The tick's side of the server events without a stream: where the wake
// notice goes, and that metric batches are dropped while telemetry is off.
#include "daemon/src/events/server_events.h"

#include <gtest/gtest.h>

#include "daemon/src/events/outbound_messages.h"
#include "daemon/tests/events/events_test_support.h"

namespace wendral::events {
namespace {

TEST(ServerEvents, WakeNoticeGoesToTheSessionsQueueAndMetricsNeedTelemetryOn) {
  testing::RegisteredSession s{"https://control.example"};
  TelemetrySettings off;
  off.host = "127.0.0.1:9";  // never reached: nothing is queued
  auto telemetry = Telemetry::start(off);
  ASSERT_TRUE(telemetry->has_client());
  auto queue = s.session->outbound.queue;
  for (const auto& t : {std::shared_ptr<Telemetry>{}, telemetry}) {
    ServerEvents events(*s.registry, queue, t);
    events.queue_metrics(nlohmann::json::array());
    events.queue_wake_notice(s.session->vpn_ref());
  }
  EXPECT_TRUE(telemetry->queue().lock()->empty());
  const auto q = queue->lock();
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ(q->front(), wake_notice("https://control.example"));
}

}  // namespace
}  // namespace wendral::events
