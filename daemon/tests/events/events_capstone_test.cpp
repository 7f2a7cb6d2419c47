// One registered session keeps its server-event stream over HTTPS against the
// control-service fixture on 127.0.0.1 (a test CA's certificate for
// "control.test", the name found through a loopback DNS-over-HTTPS server,
// TLS verified), acts on its events, reconnects after the server drops the
// stream, posts a wake notice through back-off, uploads a log record and a
// metrics batch, and ends its stream at once when destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/events/notification.h"
#include "daemon/src/events/outbound_messages.h"
#include "daemon/src/events/server_events.h"
#include "daemon/src/events/telemetry.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/dns/dns_test_servers.h"
#include "daemon/tests/events/events_test_support.h"
#include "daemon/tests/vpn/fake_device_api.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::events {
namespace {

namespace log = common::log;
using dns::Ipv4;
using fixtures::ControlService;
using fixtures::Reply;
using fixtures::TestPki;
using session::NotificationStatus;

constexpr const char* kCapstoneWakeId = "3f2a9c1e-5b7d-4e21-9a0b-6c8d1e2f3a4b";

using testing::eventually;

class EventsCapstone : public ::testing::Test {
 protected:
  EventsCapstone() {
    network::testing::unset_proxy_environment();
    auto& c = *s.session;
    c.resolver_settings = network::testing::isolated_resolvers(dir.path());
    c.resolver_settings.extra_ca_file = (dir / "ca.pem").string();
    c.resolver_settings.primary_doh = {Ipv4::loopback(), doh.port(), "doh.test"};
    network::testing::set_identity(c, url, network::testing::signing_certificate(dir / "keys"));
    c.name_resolution.use_dns_over_https = true;
    network::testing::register_with(service, c);
  }
  // Callers of the session's operations hold the sessions lock, as the tick does.
  void with_session(const std::function<void(session::Session&)>& f) {
    auto lock = s.registry->sessions.write("test");
    f(*s.session);
  }
  NotificationStatus status() {
    return (*s.registry->eventsource.write("test"))[s.handle]->status;
  }
  size_t posts(std::string_view path, int status = 0) {
    size_t n = 0;
    for (const auto& r : service.requests()) {
      n += r.path == path && (status == 0 || r.reply_status == status);
    }
    return n;
  }

  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope{sink, log::Level::Debug};
  common::testing::TempDir dir;
  TestPki pki{dir / "ca.pem"};
  dns::testing::DohTestServer doh{pki.issue("doh.test"),
                                  network::testing::doh_answering(Ipv4::loopback(), 300)};
  ControlService service{{.tls = pki.issue("control.test")}};
  std::string url = "https://control.test:" + std::to_string(service.port());
  testing::RegisteredSession s{""};
};

TEST_F(EventsCapstone, OneSessionKeepsItsEventStreamOverVerifiedTls) {
  auto& fields = s.session->vpn_fields;
  const auto check = [&] {
    with_session([&](session::Session& session) {
      check_server_notifications(*s.registry, session, session.vpn_fields);
    });
  };

  // "hello" makes the handler Active; the stream was a signed GET.
  with_session([&](session::Session& session) { start_handler(*s.registry, session); });
  ASSERT_TRUE(service.events().wait_for_opened(1, std::chrono::seconds(20)));
  service.events().push(": opened\n\n");
  service.events().push_event("HELLO", "");
  ASSERT_TRUE(eventually([&] { return wait_for_hello_ack(*s.registry, s.handle); }));
  const auto stream_request = service.requests().back();
  EXPECT_EQ(stream_request.path, "/api/client/notifications/");
  EXPECT_EQ(stream_request.param("endpoint_name"), network::testing::kHostName);
  EXPECT_EQ(stream_request.signature, fixtures::SignatureVerdict::kValid);
  EXPECT_EQ(stream_request.header("accept"), "text/event-stream");

  // "update_config" and a wake event reach the session.
  service.events().push_event("update_config", "");
  service.events().push_event("wake_from_suspend", std::string("{") + kCapstoneWakeId + "}");
  ASSERT_TRUE(eventually([&] {
    check();
    return fields.update_config && !fields.wake_from_suspend.empty();
  }));
  EXPECT_EQ(fields.wake_from_suspend.begin()->to_string(), kCapstoneWakeId);

  // The fixture drops the stream: Failed, and a check after the first wait
  // (a second) reconnects.
  service.events().close_all();
  ASSERT_TRUE(eventually([&] { return status() == NotificationStatus::Failed; }));
  ASSERT_TRUE(eventually([&] {
    check();
    return status() == NotificationStatus::Starting;
  }));
  ASSERT_TRUE(service.events().wait_for_opened(2, std::chrono::seconds(20)));
  service.events().push_event("hello", "");
  service.events().push_event("approved", "");
  ASSERT_TRUE(eventually([&] {
    check();
    return fields.approved;
  }));
  EXPECT_EQ(status(), NotificationStatus::Active);

  // The VPN tick after a suspend: the wake notice, queued while the control
  // service answers 503, is posted after the back-off; a log record and the
  // tick's metrics batch reach the ingestion endpoints with the configured
  // credential.
  TelemetrySettings settings = telemetry_settings_from(
      env::fixed({{"WENDRAL_TELEMETRY_HOST", "control.test:" + std::to_string(service.port())},
                  {"WENDRAL_TELEMETRY_USER", "ingest"},
                  {"WENDRAL_TELEMETRY_PASSWORD", "pa55"}}),
      {});
  settings.extra_ca_file = (dir / "ca.pem").string();
  settings.overrides = {{"control.test", service.port(), Ipv4::loopback()}};
  settings.telemetry_enabled = true;
  settings.control_service = url;
  settings.endpoint = network::testing::kHostName;
  settings.user_name = network::testing::kUser;
  service.script("POST", std::string(kWakePath), Reply::detail(503, "Service unavailable"));
  {
    auto telemetry = Telemetry::start(settings);
    common::FakeClock tick_clock;
    vpn::VpnEnvironment environment{
        &tick_clock, [] { return common::IpAddress::v4(0x7F000001); },
        std::make_shared<ServerEvents>(*s.registry, s.session->outbound.queue, telemetry)};
    // No tunnel behind the device's socket (a stand-in in the test's folder):
    // a configuration the events ask for is not applied.
    environment.fetch_config = [](const vpn::SessionRef&) -> ExResult<nlohmann::json> {
      return ex(ExceptionType::ConfigurationUnchanged, "unchanged");
    };
    vpn::testing::FakeDeviceApi device(dir.path(), "wg28");
    vpn::VPN vpn{std::move(environment), vpn::DeviceClient{"wg28", dir.path().string(), {}}};
    vpn.run_state = vpn::RunState::Running;
    vpn.config_expiry = tick_clock.wall_now() + common::Seconds(3600);
    vpn.host_name = network::testing::kHostName;
    vpn::PeerMetricInput peer;
    peer.host_name = "bob-desktop";
    peer.endpoint_id = *vpn::EndpointId::parse(kCapstoneWakeId);
    peer.received_bytes = 42;
    record_traffic_counters(vpn.metrics, peer);
    remote_log(*telemetry, "Starting mainloop", 7);
    tick_clock.advance(common::Seconds(121));
    with_session([&](session::Session& session) {
      ASSERT_TRUE(start_outbound_monitor(*s.registry, session));
      vpn.tick(session.vpn_ref());
    });
    ASSERT_TRUE(
        eventually([&] { return sink->contains("Sent outbound message to control service"); }));
    EXPECT_EQ(posts(kWakePath, 503), 1u);
    EXPECT_EQ(posts(kWakePath, 200), 1u);
    ASSERT_TRUE(eventually([&] {
      return posts("/api/quillfern-wendral/wendral_client_logs/_json") == 1 &&
             posts("/api/quillfern-wendral/ingest/metrics/_json") == 1;
    }));
  }
  for (const auto& r : service.requests()) {
    if (!r.path.starts_with("/api/quillfern-wendral/")) continue;
    EXPECT_EQ(r.header("authorization"), "Basic aW5nZXN0OnBhNTU=") << r.path;
    const auto body = nlohmann::json::parse(r.body);
    ASSERT_EQ(body.size(), r.path.ends_with("logs/_json") ? 1u : 2u);
    EXPECT_EQ(body[0].contains("user") ? body[0]["user"] : body[0]["username"],
              network::testing::kUser);
  }

  // Destroy aborts the stream: the handler ends, through the abort. (How
  // soon is no measure of the abort: the fixture writes a comment line into
  // the stream every second, which wakes the reader too.)
  s.session = nullptr;
  s.registry->destroy_session(s.handle);
  ASSERT_TRUE(eventually([] { return running_handlers() == 0; }));
  EXPECT_TRUE(sink->contains("Stream received abort message"));
  EXPECT_TRUE(sink->contains("Exiting outbound message queue monitor"));
  // No header of the stream's request reached the log.
  EXPECT_FALSE(sink->contains(network::testing::kToken));
}

// With DNS-over-HTTPS off the stream still goes where the pins say (the
// system resolver does not know "control.test").
TEST_F(EventsCapstone, StreamFollowsThePinsWithDohOff) {
  with_session([&](session::Session& session) {
    session.name_resolution.use_dns_over_https = false;
    session.name_resolution.address_pins["control.test"] = {Ipv4::loopback()};
    start_handler(*s.registry, session);
  });
  ASSERT_TRUE(service.events().wait_for_opened(1, std::chrono::seconds(20)));
  service.events().push_event("HELLO", "");
  ASSERT_TRUE(eventually([&] { return wait_for_hello_ack(*s.registry, s.handle); }));
  s.session = nullptr;
  s.registry->destroy_session(s.handle);
  ASSERT_TRUE(eventually([] { return running_handlers() == 0; }));
}

}  // namespace
}  // namespace wendral::events
