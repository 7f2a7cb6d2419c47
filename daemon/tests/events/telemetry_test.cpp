// The telemetry queue and monitor against the fixture's HTTPS ingestion
// endpoints (a test CA's certificate for "telemetry.test", reached through an
// address override); the monitor's waits run on a fake clock.
#include "daemon/src/events/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
using fixtures::TestPki;
using nlohmann::json;

constexpr const char* kLogPath = "/api/quillfern-wendral/wendral_client_logs/_json";

TEST(TelemetryRecord, SeverityThreeIsAnError) {
  TelemetrySettings labels;
  labels.control_service = "https://control.example";
  labels.endpoint = "alice-laptop";
  labels.user_name = "alice@example.com";
  EXPECT_EQ(remote_log_record("Could not reach the control service", 3, labels).dump(),
            R"([{"control_service":"https://control.example","endpoint":"alice-laptop",)"
            R"("message":"Could not reach the control service","severity_number":3,)"
            R"("severity_text":"error","user":"alice@example.com"}])");
}

TEST(TelemetrySettings, ReadFromTheEnvironmentWithoutBuiltInCredential) {
  const auto plain = telemetry_settings_from(env::fixed({}), {});
  EXPECT_EQ(plain.host, kDefaultTelemetryHost);
  EXPECT_EQ(basic_credential(plain.user, plain.password), "");
  const auto set = telemetry_settings_from(
      env::fixed({{"WENDRAL_TELEMETRY_HOST", "t.example:8443"},
                  {"WENDRAL_TELEMETRY_USER", "Aladdin"},
                  {"WENDRAL_TELEMETRY_PASSWORD", "open sesame"}}),
      {});
  EXPECT_EQ(set.host, "t.example:8443");
  EXPECT_EQ(basic_credential(set.user, set.password), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");  // RFC 7617
  EXPECT_EQ(basic_credential("Aladdin", ""), "");
}

TEST(TelemetryQueue, SeventySixthMessageDropsTheOldest) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink, log::Level::Debug);
  common::FakeClock clock{common::Seconds(1), common::Seconds(1'700'000'000)};
  TelemetryQueue queue;
  for (int i = 0; i < 76; ++i) {
    queue_message(queue, TelemetryMessageType::Log, "https://t/x", {}, json::array({i}), clock);
  }
  const auto q = queue.lock();
  ASSERT_EQ(q->size(), 75u);
  EXPECT_EQ(q->front().body, json::array({1}));
  EXPECT_EQ(q->back().body, json::array({75}));
  EXPECT_EQ(sink->count("Pending telemetry queue full"), 1u);
  EXPECT_TRUE(sink->contains("queue_message: dropping message queued at 2023-11-14T22:13:20Z: [0]"));
}

class TelemetryMonitor : public ::testing::Test {
 protected:
  TelemetryMonitor() { network::testing::unset_proxy_environment(); }

  std::shared_ptr<network::HttpClient> client_for(uint16_t port) {
    auto client = network::HttpClient::open({common::Millis(10'000), common::Seconds(55)},
                                            (dir / "ca.pem").string(),
                                            {{"telemetry.test", port, dns::Ipv4::loopback()}});
    EXPECT_TRUE(client.has_value());
    return client ? *client : nullptr;
  }
  std::string log_url(uint16_t port) const {
    return "https://telemetry.test:" + std::to_string(port) + kLogPath;
  }
  void queue_log(uint16_t port, std::string text) {
    network::HeaderMap headers;
    headers.set("Authorization", "Basic c2VjcmV0OnNlY3JldA==");
    queue_message(*queue, TelemetryMessageType::Log, log_url(port), headers,
                  json::array({{{"message", std::move(text)}}}), fake.clock);
  }
  size_t log_posts() const {
    size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == kLogPath;
    return n;
  }
  void run(uint16_t port) {
    monitor_telemetry_queue(fake.timing(), stop, queue, client_for(port));
  }
  // The next `n` posts fail: the endpoint cuts each reply short.
  void cut_next_posts(int n) {
    Reply cut;
    cut.body = std::string(64, 'x');
    cut.cut_body = true;
    for (int i = 0; i < n; ++i) service.script("POST", kLogPath, cut);
  }
  // Runs the monitor against the service and gives the wait from each post
  // to the next, added up sleep by sleep on the fake clock; after each sleep
  // `then` (given the posts so far) may queue more or stop the monitor.
  std::vector<common::Nanos> waits_between_posts(const std::function<void(size_t)>& then) {
    std::vector<common::Nanos> waits;
    common::Nanos current{};
    size_t posts = 0;
    fake.on_sleep = [&](common::Nanos d) {
      if (const size_t now = log_posts(); now != posts) {
        if (posts > 0) waits.push_back(current);
        current = {};
        posts = now;
      }
      current += d;
      then(posts);
    };
    run(service.port());
    return waits;
  }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope{sink, log::Level::Debug};
  common::testing::TempDir dir;
  TestPki pki{dir / "ca.pem"};
  ControlService service{{.tls = pki.issue("telemetry.test")}};
  testing::FakeTiming fake;
  std::shared_ptr<session::StopFlag> stop = std::make_shared<session::StopFlag>();
  std::shared_ptr<TelemetryQueue> queue = std::make_shared<TelemetryQueue>();
};

TEST_F(TelemetryMonitor, AnyStatusIsDelivered) {
  service.script("POST", kLogPath, Reply::detail(500, "ingestion down"));
  queue_log(service.port(), "first");
  common::Nanos waited{};
  fake.on_sleep = [&](common::Nanos d) {
    waited += d;
    if (waited >= common::Seconds(3)) *stop->lock() = true;
  };
  run(service.port());
  ASSERT_EQ(log_posts(), 1u);  // not retried
  const auto posted = service.requests().back();
  EXPECT_EQ(posted.reply_status, 500);
  EXPECT_EQ(posted.header("authorization"), "Basic c2VjcmV0OnNlY3JldA==");
  EXPECT_EQ(posted.header("content-type"), "application/json");
  EXPECT_EQ(posted.body, R"([{"message":"first"}])");
  EXPECT_TRUE(queue->lock()->empty());
}

// Posts that fail (the endpoint cuts each reply short) over a simulated
// quarter of an hour: each wait lies between half and all of 1 s, 2 s, 4 s,
// ... up to 30 s (rounded up to whole 200 ms polls), the message stays first,
// and the run writes its Error line at once and then once after ten minutes,
// with the number of lines held back.
TEST_F(TelemetryMonitor, FailedPostsArePacedAndTheirErrorLineThrottled) {
  cut_next_posts(60);
  queue_log(service.port(), "kept");
  const common::MonoTime began = fake.clock.now();
  const auto waits = waits_between_posts([&](size_t) {
    if (fake.clock.now() - began >= common::Seconds(15 * 60)) *stop->lock() = true;
  });
  ASSERT_GE(waits.size(), 30u);
  common::Nanos value = common::Seconds(1);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], value / 2) << "wait " << i;
    EXPECT_LE(waits[i], value + common::Millis(200)) << "wait " << i;
    value = std::min<common::Nanos>(value * 2, common::Seconds(30));
  }
  ASSERT_EQ(queue->lock()->size(), 1u);
  EXPECT_EQ(queue->lock()->front().body, json::array({{{"message", "kept"}}}));
  std::vector<std::string> lines;
  for (const auto& line : sink->lines()) {
    if (line.level == log::Level::Error) lines.push_back(line.message);
  }
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Remote logging error: ")) << lines[0];
  const size_t held = std::stoul(lines[1]);
  EXPECT_GT(held, 20u);
  EXPECT_LT(held, log_posts() - 1);
  EXPECT_EQ(lines[1], std::to_string(held) + " more \"{} error: {}\" lines were not logged");
  EXPECT_TRUE(lines[2].starts_with("Remote logging error: ")) << lines[2];
}

// A response ends a run of failures: the next failure is logged at once and
// waits about a second again.
TEST_F(TelemetryMonitor, AResponseStartsThePacingAndTheErrorLineOver) {
  cut_next_posts(4);
  queue_log(service.port(), "first");
  const auto waits = waits_between_posts([&](size_t posts) {
    if (posts == 5 && queue->lock()->empty()) {  // delivered: one more that fails twice
      cut_next_posts(2);
      queue_log(service.port(), "second");
    }
    if (posts == 7) *stop->lock() = true;
  });
  // Four failures, the delivery, the idle wait until "second", its failure.
  ASSERT_EQ(waits.size(), 6u);
  EXPECT_GE(waits[3], common::Seconds(4));  // 8 s halved
  EXPECT_LE(waits[5], common::Millis(1000));
  EXPECT_EQ(sink->count("Remote logging error: "), 2u);
}

TEST_F(TelemetryMonitor, FullPutBackLogsTheRedactedFormCutTo1024Characters) {
  Reply never;  // the post fails: the server drops the connection mid-body
  never.body = std::string(64, 'x');
  never.cut_body = true;
  never.stall = std::chrono::milliseconds(1500);
  service.script("POST", kLogPath, never);
  queue_log(service.port(), std::string(3000, 'm'));
  std::thread filler([&] {
    for (int i = 0; i < 500 && log_posts() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 75; ++i) queue_log(service.port(), "filler");
  });
  fake.on_sleep = [&](common::Nanos) { *stop->lock() = true; };
  run(service.port());
  filler.join();
  std::string dropped;
  for (const auto& line : sink->lines()) {
    if (line.message.starts_with("Pending telemetry queue full, dropping message ")) dropped = line.message;
  }
  const std::string prefix = "Pending telemetry queue full, dropping message ";
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(dropped.size(), prefix.size() + 1024);
  EXPECT_TRUE(dropped.starts_with(prefix + "TelemetryMessage { message_type: Log, url: \"" +
                                  log_url(service.port()) +
                                  "\", headers: {\"authorization\": \"<redacted>\"}, body: [{\"message\":\"mmm"));
  EXPECT_EQ(dropped.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(queue->lock()->size(), 75u);
}

// Start-up goes on without remote logging when its monitor cannot start.
TEST(TelemetryDeathTest, AMonitorThatCannotStartLeavesTelemetryWithoutClient) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  EXPECT_EXIT(
      {
        TelemetrySettings settings;
        settings.telemetry_enabled = true;
        auto sink = std::make_shared<log::CaptureSink>();
        log::ScopedSink scope(sink);
        if (!common::testing::refuse_new_threads()) std::_Exit(2);
        auto telemetry = Telemetry::start(settings);
        remote_log(*telemetry, "x", 7);
        std::_Exit(!telemetry->has_client() && telemetry->queue().lock()->empty() &&
                           sink->contains("Could not start telemetry message queue monitor: ")
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Telemetry, DisabledOrWithoutClientQueuesNothing) {
  TelemetrySettings settings;
  settings.extra_ca_file = "/nonexistent/ca.pem";  // no client can be built
  settings.telemetry_enabled = true;
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink, log::Level::Debug);
  auto broken = Telemetry::start(settings);
  EXPECT_FALSE(broken->has_client());
  EXPECT_TRUE(sink->contains("Could not initialise remote logging: "));
  remote_log(*broken, "x", 7);
  EXPECT_TRUE(broken->queue().lock()->empty());

  settings.extra_ca_file.clear();
  settings.telemetry_enabled = false;
  auto off = Telemetry::start(settings);
  EXPECT_TRUE(off->has_client());
  remote_log(*off, "x", 7);
  EXPECT_TRUE(off->queue().lock()->empty());
  off->stop();
  EXPECT_TRUE(sink->contains("Shutting down remote telemetry handler"));
}

}  // namespace
}  // namespace wendral::events
