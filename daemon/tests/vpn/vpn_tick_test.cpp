#include "daemon/src/vpn/vpn.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

using testing::RecordingEvents;

struct TickRig {
  common::FakeClock clock;
  network::ClientSession client{"tick", clock};
  SessionVpnFields fields;
  RecordingEvents events;
  std::optional<common::IpAddress> local = common::IpAddress::v4(0xC0A80105);  // 192.168.1.5
  VPN vpn{VpnEnvironment{&clock, [this] { return local; }, &events}, DeviceClient{"wg24", {}, {}}};

  TickRig() {
    vpn.run_state = RunState::Running;
    vpn.config_expiry = clock.wall_now() + common::Seconds(3600);
  }
  SessionRef session() { return {client, fields, "/nonexistent"}; }
  void tick() { vpn.tick(session()); }
  void put_in_cache() {
    client.name_resolution.dns_cache["example.com"] = dns::DnsCacheEntry{};
  }
};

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
  for (const auto& c : cases) {
    sink->clear();
    TickRig rig;
    rig.put_in_cache();
    rig.client.http_client = network::HttpClient::open({}, "", {}).value();
    rig.clock.advance(c.gap);
    rig.tick();
    EXPECT_EQ(sink->contains("Setting suspend flag"), c.recovers);
    EXPECT_EQ(sink->contains("Need to recover from suspend or network outage"), c.recovers);
    EXPECT_EQ(sink->contains("DNS cache cleared following suspend recovery"), c.recovers);
    EXPECT_EQ(rig.client.name_resolution.dns_cache.empty(), c.recovers);
    EXPECT_EQ(rig.client.http_client == nullptr, c.recovers);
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
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance(common::Seconds(100));
    rig.tick();
  }
  EXPECT_EQ(rig.vpn.last_tick_time, start);
  EXPECT_TRUE(rig.vpn.suspended);  // set once the gap passed 120 s, kept
  EXPECT_EQ(rig.events.checks, 0);
  EXPECT_FALSE(rig.vpn.config_refresh_wanted);
  EXPECT_FALSE(rig.client.name_resolution.dns_cache.empty());

  rig.local = common::IpAddress::v4(0x0A000002);
  rig.clock.advance(common::Seconds(1));
  rig.tick();  // the first pass with an address recovers
  EXPECT_FALSE(rig.vpn.suspended);
  EXPECT_TRUE(rig.client.name_resolution.dns_cache.empty());
  EXPECT_EQ(rig.events.checks, 1);
  EXPECT_TRUE(rig.vpn.config_refresh_wanted);
}

TEST(VpnTick, ConfigurationRefreshTriggers) {
  TickRig rig;
  rig.tick();
  EXPECT_FALSE(rig.vpn.config_refresh_wanted);

  rig.events.raise_update_config = true;  // an "update_config" server event
  rig.tick();
  EXPECT_TRUE(rig.vpn.config_refresh_wanted);
  EXPECT_FALSE(rig.fields.update_config);  // moved over and cleared

  TickRig due;
  due.clock.advance(common::Seconds(3600));  // exactly at config_expiry
  due.tick();
  EXPECT_TRUE(due.vpn.config_refresh_wanted);
}

}  // namespace
}  // namespace wendral::vpn
