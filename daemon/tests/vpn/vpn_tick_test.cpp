/*
 * Drives VPN::tick on a fake clock and checks which parts of a pass run and what they hand to the
 * recorded events. A pass first needs a running VPN, then a local address; only then does it
 * recover from a suspend, check server notifications and reach the refresh, metrics and message
 * steps. Most tests therefore move the clock, tick, and compare the recorder with the state left
 * behind. The gap since last_tick_time decides whether a suspend is assumed.
 */
#include "daemon/src/vpn/vpn.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using testing::RecordingEvents;

// The VPN receives the recorder as a shared pointer, while events is a reference to the same
// object for the tests to read. Both have to be declared before vpn, as does the clock it points
// to.
struct TickRig {
  common::FakeClock clock;
  network::ClientSession client{"tick", clock};
  SessionVpnFields fields;
  std::shared_ptr<RecordingEvents> recording = std::make_shared<RecordingEvents>();
  RecordingEvents& events = *recording;
  std::optional<common::IpAddress> local = common::IpAddress::v4(0xC0A80105);  // 192.168.1.5
  // No device listens: each exchange gives up quickly.
  VPN vpn{VpnEnvironment{&clock, [this] { return local; }, recording},
          DeviceClient{"wg24", "/nonexistent", {.connect_limit = std::chrono::milliseconds(100)}}};

  TickRig() {
    vpn.run_state = RunState::Running;
    fields.last_local_ipv4 = local;  // as after the first pass with this address
    // An hour ahead, so that no test sees a refresh it did not ask for.
    vpn.config_expiry = clock.wall_now() + common::Seconds(3600);
  }
  SessionRef session() { return {client, fields, "/nonexistent"}; }
  void tick() { vpn.tick(session()); }
  void put_in_cache() {
    client.name_resolution.dns_cache["example.com"] = dns::DnsCacheEntry{};
  }
};

// In the other states a tick only empties the session's error list. The 500 s gap would count as a
// suspend in a running VPN, so the unchanged flag and tick time show that the pass stopped before
// looking at it.
TEST(VpnTick, OnlyARunningVpnIsTicked) {
  for (RunState state : {RunState::BringingUp, RunState::Stopping, RunState::Stopped}) {
    TickRig rig;
    rig.vpn.run_state = state;
    rig.client.errors.emplace_back(ExceptionType::ServerTimeout, "previous pass");
    const auto before = rig.vpn.last_tick_time;
    rig.clock.advance(common::Seconds(500));
    rig.tick();
    EXPECT_TRUE(rig.client.errors.empty());  // emptied even so
    EXPECT_EQ(rig.events.checks, 0);
    EXPECT_FALSE(rig.vpn.suspended);
    EXPECT_EQ(rig.vpn.last_tick_time, before);
  }
}

TEST(VpnTick, SuspendIsAGapOfMoreThan120Seconds) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const struct {
    common::Nanos gap;
    bool recovers;
  } cases[] = {
      {common::Seconds(120), false},
      {common::Seconds(120) + common::Nanos(1), true},
  };
  // The limit is exclusive: 120 s exactly is an ordinary pass, and one nanosecond more is a
  // suspend.
  for (const auto& c : cases) {
    sink->clear();
    TickRig rig;
    rig.put_in_cache();
    // An open client is needed to see it dropped: recovery leaves the pointer null, an ordinary
    // pass keeps it.
    rig.client.http_client = network::HttpClient::open({}, "", {}).value();
    rig.clock.advance(c.gap);
    rig.tick();
    EXPECT_EQ(sink->contains("Setting suspend flag"), c.recovers);
    EXPECT_EQ(sink->contains("Need to recover from suspend or network outage"), c.recovers);
    EXPECT_EQ(sink->contains("DNS cache cleared following suspend recovery"), c.recovers);
    EXPECT_EQ(rig.client.name_resolution.dns_cache.empty(), c.recovers);
    EXPECT_EQ(rig.client.http_client == nullptr, c.recovers);
    // False in both cases, since a recovering pass sets the flag and clears it again before it
    // ends.
    EXPECT_FALSE(rig.vpn.suspended);
    EXPECT_EQ(rig.vpn.last_tick_time, rig.clock.wall_now());
    EXPECT_EQ(rig.events.checks, 1);
  }
}

TEST(VpnTick, NoLocalAddressEndsThePassAndKeepsTheGapGrowing) {
  TickRig rig;
  rig.put_in_cache();
  const auto start = rig.vpn.last_tick_time;
  rig.local.reset();
  rig.vpn.config_expiry = rig.clock.wall_now();  // due, but never reached
  // last_tick_time stands still, so the gaps are 100, 200 and 300 s and the second pass is the
  // first to exceed 120 s.
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance(common::Seconds(100));
    rig.tick();
  }
  EXPECT_EQ(rig.vpn.last_tick_time, start);
  EXPECT_TRUE(rig.vpn.suspended);  // set once the gap passed 120 s, kept
  EXPECT_EQ(rig.events.checks, 0);
  EXPECT_FALSE(rig.vpn.config_refresh_wanted);
  // Recovery waits for an address as well, so the cache is still full here.
  EXPECT_FALSE(rig.client.name_resolution.dns_cache.empty());

  rig.local = common::IpAddress::v4(0x0A000002);
  rig.clock.advance(common::Seconds(1));
  rig.tick();  // the first pass with an address recovers
  EXPECT_FALSE(rig.vpn.suspended);
  EXPECT_TRUE(rig.client.name_resolution.dns_cache.empty());
  EXPECT_EQ(rig.events.checks, 1);
  // The configuration had been due since the start; this is the first pass to get as far as
  // noticing it.
  EXPECT_TRUE(rig.vpn.config_refresh_wanted);
}

TEST(VpnTick, ConfigurationRefreshTriggers) {
  TickRig rig;
  rig.tick();
  EXPECT_FALSE(rig.vpn.config_refresh_wanted);

  // The recorder raises the session's flag during its check, so the same tick must pick it up
  // afterwards.
  rig.events.raise_update_config = true;  // an "update_config" server event
  rig.tick();
  EXPECT_TRUE(rig.vpn.config_refresh_wanted);
  EXPECT_FALSE(rig.fields.update_config);  // moved over and cleared

  TickRig due;
  // Reaching the expiry time is enough; it need not have passed.
  due.clock.advance(common::Seconds(3600));  // exactly at config_expiry
  due.tick();
  EXPECT_TRUE(due.vpn.config_refresh_wanted);
}

TEST(VpnTick, OnlyAPassAfterASuspendQueuesTheWakeNotice) {
  TickRig rig;
  rig.client.vpn_server = "https://control.example";
  rig.clock.advance(common::Seconds(120));
  rig.tick();
  EXPECT_TRUE(rig.events.wake_notices.empty());
  // The tick before moved last_tick_time, so this gap is 121 s by itself and not 241 s.
  rig.clock.advance(common::Seconds(121));
  rig.tick();
  rig.clock.advance(common::Seconds(1));
  rig.tick();
  // One notice after three passes: the first was within the limit and the third followed a
  // recovery.
  EXPECT_EQ(rig.events.wake_notices, std::vector<std::string>{"https://control.example"});

  // A suspend seen while no local address exists is answered by the first
  // pass that finds one.
  rig.local.reset();
  rig.clock.advance(common::Seconds(200));
  rig.tick();
  EXPECT_EQ(rig.events.wake_notices.size(), 1u);
  rig.local = common::IpAddress::v4(0x0A000002);
  // The clock has not moved since the last tick, yet the notice goes out, because the suspend flag
  // was kept.
  rig.tick();
  EXPECT_EQ(rig.events.wake_notices.size(), 2u);
}

TEST(VpnTick, ClientMetricsGoOutOncePerMinuteAndEmptyTheSamples) {
  TickRig rig;
  rig.client.vpn_server = "https://control.example";
  rig.client.username = "alice@example.com";
  rig.vpn.host_name = "alice-laptop";
  PeerMetricInput peer;
  peer.host_name = "bob-desktop";
  peer.endpoint_id = *EndpointId::parse("3f2a9c1e-5b7d-4e21-9a0b-6c8d1e2f3a4b");
  peer.received_bytes = 7;
  // One traffic record for one peer yields two samples, which is the batch size expected below.
  record_traffic_counters(rig.vpn.metrics, peer);

  rig.tick();  // due from the start
  ASSERT_EQ(rig.events.metric_batches.size(), 1u);
  const auto& batch = rig.events.metric_batches[0];
  ASSERT_EQ(batch.size(), 2u);
  for (const auto& sample : batch) {
    EXPECT_EQ(sample["hostname"], "alice-laptop");
    EXPECT_EQ(sample["username"], "alice@example.com");
    EXPECT_EQ(sample["control_service"], "https://control.example");
    EXPECT_EQ(sample["peer_hostname"], "bob-desktop");
    EXPECT_FALSE(sample.contains("_timestamp"));  // counters
  }
  EXPECT_TRUE(rig.vpn.metrics.empty());

  // However often the tick runs, the next batch waits 60 s; an empty store
  // still sends [].
  record_traffic_counters(rig.vpn.metrics, peer);
  // Four steps of 14.999 s make 59.996 s, just under the minute; the 4 ms that follow complete it.
  for (int i = 0; i < 4; ++i) {
    rig.clock.advance(common::Millis(14'999));
    rig.tick();
  }
  // The record added above must still be waiting in the store; it appears in the second batch.
  EXPECT_EQ(rig.events.metric_batches.size(), 1u);
  rig.clock.advance(common::Millis(4));  // 60 s after the first batch
  rig.tick();
  ASSERT_EQ(rig.events.metric_batches.size(), 2u);
  EXPECT_EQ(rig.events.metric_batches[1].size(), 2u);
  rig.clock.advance(common::Seconds(60));
  rig.tick();
  ASSERT_EQ(rig.events.metric_batches.size(), 3u);
  EXPECT_EQ(rig.events.metric_batches[2].dump(), "[]");
}

// Each text gains the "/msg " prefix on its way out. The queue is emptied by sending, so a second
// tick repeats nothing.
TEST(VpnTick, FrontEndTextsAreFlushedInOrder) {
  TickRig rig;
  rig.fields.front_end_texts = {"quality: 5% packet loss", "panic: second"};
  rig.tick();
  EXPECT_EQ(rig.events.front_end_texts,
            (std::vector<std::string>{"/msg quality: 5% packet loss", "/msg panic: second"}));
  EXPECT_TRUE(rig.fields.front_end_texts.empty());
  rig.tick();
  EXPECT_EQ(rig.events.front_end_texts.size(), 2u);
}

TEST(VpnTick, ControlServiceFailuresGiveRemoteLogLinesAndOneWarning) {
  const std::string config_text = "/msg warning: There was a problem fetching configuration for "
                                  "Wendral (error ";
  const std::string internet_text =
      "/msg warning: There may be a problem with your Internet connection.";
  // The warning lists the codes that start the messages, each once and in order of first
  // appearance: 404, 502, 404 gives "404, 502". A zero code or a text that is no number counts for
  // nothing, and with no code left the warning speaks of the Internet connection instead. "+40" is
  // read as 40, and the 503 beside it is not listed.
  const struct {
    std::vector<std::string> messages;
    std::optional<std::string> warning;  // none: nothing is sent
  } cases[] = {
      {{"404 NOT FOUND", "502 BAD GATEWAY", "404 NOT FOUND"}, config_text + "404, 502)."},
      {{"000 nothing", "abc def"}, internet_text},
      {{"Server connection error: timed out"}, internet_text},
      {{"+40 plus", "503"}, config_text + "40)."},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TickRig rig;
    for (const auto& m : c.messages) {
      // Only queued here; the recorder adds them to the session's errors during the tick, where a
      // real pass would collect them.
      rig.events.failures.emplace_back(ExceptionType::ServerConnectionError, m);
    }
    rig.tick();
    if (c.warning) {
      EXPECT_EQ(rig.events.front_end_texts, std::vector<std::string>{*c.warning});
    } else {
      EXPECT_TRUE(rig.events.front_end_texts.empty());
    }
    // Remote logging keeps repeats: the first case sends three lines although its warning names
    // two codes. The size check is fatal because the loop indexes both lists.
    ASSERT_EQ(rig.events.remote_logs.size(), c.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(rig.events.remote_logs[i],
                "Control service comms failure at 2023-11-14T22:13:20Z: " +
                    Exception(ExceptionType::ServerConnectionError, c.messages[i]).debug());
    }
    // Emptied once reported, so the next pass does not report the same failures again.
    EXPECT_TRUE(rig.client.errors.empty());
  }
}

}  // namespace
}  // namespace wendral::vpn
