// Configuration refresh and the settings a new configuration brings, and the
// exit-node and subnet aliveness steps, through the tick over a fake device.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/refused_calls.h"
#include "daemon/src/vpn/config_refresh.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/tick_rig.h"

namespace wendral::vpn {
namespace {

using testing::PeerRig;

// Each step is cut to whole milliseconds before the next one: 3375 * 1.5 = 5062.5 becomes 5062,
// and 5062 * 1.5 = 7593. After 57654 the product would be 86481, so the cap of 60000 takes over
// and holds.
TEST(ConfigRefresh, BackoffGrowsByHalfUpToAMinute) {
  std::vector<int64_t> ms;
  common::Nanos backoff = common::Seconds(1);
  for (int i = 0; i < 12; ++i) {
    backoff = next_config_fetch_backoff(backoff);
    ms.push_back(std::chrono::duration_cast<common::Millis>(backoff).count());
  }
  EXPECT_EQ(ms, (std::vector<int64_t>{1500, 2250, 3375, 5062, 7593, 11389, 17083, 25624, 38436,
                                      57654, 60000, 60000}));
}

// Zero is a valid setting and differs from the default of 1. A fraction is not rounded: 2.5 falls
// back to 1, like a string, a null or a negative number.
TEST(ConfigRefresh, KeyValidityTakesOnlyNonNegativeIntegers) {
  const struct {
    nlohmann::json value;
    int64_t minutes;
  } cases[] = {{-1, 1}, {2.5, 1}, {"5", 1}, {nullptr, 1}, {0, 0}, {1440, 1440}};
  for (const auto& c : cases) {
    const nlohmann::json config = {{"config", {{"key_validity_minutes", c.value}}}};
    EXPECT_EQ(key_validity_minutes(config), c.minutes) << c.value.dump();
  }
  EXPECT_EQ(key_validity_minutes(nlohmann::json::object()), 1);
}

// Puts the next STUN round an hour ahead and makes the last seen local address equal the current
// one, so that neither triggers work of its own in the few seconds these tests simulate.
struct ConfigRig : testing::TickTestRig {
  ConfigRig() {
    peers.fields.stun.due = clock.wall_now() + common::Seconds(3600);
    peers.fields.last_local_ipv4 = local;
  }
};

// Three failed fetches are followed by an unchanged answer, which ends the refresh without
// applying anything.
TEST(ConfigRefresh, FailedFetchesBackOffAndUnchangedResetsWithoutApplying) {
  ConfigRig rig;
  // A marker: applying a new configuration without a kill switch turns this off, so it has to be
  // still on at the end.
  rig.vpn->kill_switch = true;
  rig.vpn->config_refresh_wanted = true;
  rig.vpn->config_fetch_backoff = common::Seconds(1);
  for (int i = 0; i < 3; ++i) rig.answers.push_back(ex(ExceptionType::ServerTimeout, "slow"));
  // Ticks every 250 ms for 8 s: failures at 0, 1.5, 3.75 and then unchanged at 7.125 s.
  std::vector<int64_t> at_ms;
  // The step of 125 ms divides every wait, so the fetch times come out exact: 0, then +1500, +2250
  // and +3375 give 1500, 3750 and 7125.
  for (int64_t t = 0; t <= 8000; t += 125) {
    // A tick does not report whether it fetched, so the rig's fetch counter is compared before and
    // after.
    const int before = rig.fetches;
    rig.tick();
    if (rig.fetches > before) at_ms.push_back(t);
    rig.clock.advance(common::Millis(125));
  }
  EXPECT_EQ(at_ms, (std::vector<int64_t>{0, 1500, 3750, 7125}));
  // The unchanged answer counts as success: the request is cleared and the wait returns to one
  // second.
  EXPECT_FALSE(rig.vpn->config_refresh_wanted);
  EXPECT_EQ(rig.vpn->config_fetch_backoff, common::Seconds(1));
  EXPECT_TRUE(rig.vpn->kill_switch);  // no setting touched
  EXPECT_EQ(rig.sets_holding("multicast_forwarding="), 0u);
  EXPECT_TRUE(rig.key_policy.empty());
}

TEST(ConfigRefresh, NewConfigurationIsApplied) {
  ConfigRig rig;
  rig.vpn->kill_switch = true;
  rig.vpn->config_refresh_wanted = true;
  // No kill switch is named among these settings, which is what turns it off below.
  rig.answers.push_back(PeerRig::document(
      {PeerRig::entry(1), PeerRig::entry(2)},
      {{"multicast_forwarding", true},
       {"key_validity_minutes", 30},
       {"exit_node_exclusions", {"10.0.0.0/8"}},
       {"config_interval_seconds", 40}}));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  rig.tick();
  EXPECT_TRUE(sink->contains("OVL kill switch is now false"));
  EXPECT_FALSE(rig.vpn->kill_switch);
  EXPECT_TRUE(rig.vpn->multicast_forwarding);
  EXPECT_EQ(rig.sets_holding("multicast_forwarding=true"), 1u);
  // The gateway switch is sent as well, with false, although the document does not mention it.
  EXPECT_EQ(rig.sets_holding("pyxo_gateway=false"), 1u);
  EXPECT_EQ(rig.key_policy["key_validity_minutes"], 30);
  ASSERT_EQ(rig.peers.fields.exit_node_exclusions.size(), 1u);
  EXPECT_EQ(rig.vpn->config_peers.size(), 2u);
  // Counted from the wall clock at the time of applying, using config_interval_seconds.
  EXPECT_EQ(rig.vpn->config_expiry, rig.clock.wall_now() + common::Seconds(40));
  EXPECT_EQ(rig.vpn->config_changed_at, rig.clock.wall_now());
  // Two peers added to the device, and the routes follow at once.
  EXPECT_EQ(rig.vpn->installed_low_routes.size(), 2u);  // the OVL range and multicast
}

// A device that cannot be reached while a new configuration is applied is
// logged, not the end of the process; the next pass sends the switches again.
TEST(ConfigRefresh, SwitchesTheDeviceMissedAreSentOnTheNextPass) {
  ConfigRig rig;
  rig.answers.push_back(PeerRig::document(
      {PeerRig::entry(1)}, {{"multicast_forwarding", true}, {"connection_relay", "udp"}}));
  rig.vpn->config_refresh_wanted = true;
  // Kept so that the working socket directory and time limit can be put back later.
  const DeviceClient reachable = rig.vpn->device_client;
  rig.vpn->device_client.socket_dir = (rig.peers.dir / "gone").string();
  // Shortens the connection limit so that the failing calls do not hold up the test.
  rig.vpn->device_client.settings.connect_limit = std::chrono::milliseconds(20);
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  rig.tick();
  EXPECT_TRUE(sink->contains("Could not set multicast_forwarding flag"));
  EXPECT_TRUE(sink->contains("Could not set relay protocol"));
  // The field records what the device has accepted, not what the configuration asks for. Staying
  // at "none" is what shows that "udp" still has to be sent.
  EXPECT_EQ(rig.vpn->relay_protocol, "none");
  EXPECT_EQ(rig.sets_holding("multicast_forwarding="), 0u);

  rig.vpn->device_client = reachable;
  // No new document is queued and no refresh is requested, so what follows comes from the pending
  // switches alone.
  rig.clock.advance(common::Millis(250));
  rig.tick();
  EXPECT_EQ(rig.sets_holding("multicast_forwarding=true"), 1u);
  EXPECT_EQ(rig.sets_holding("pyxo_gateway=false"), 1u);
  EXPECT_EQ(rig.sets_holding("relay_protocol=udp"), 1u);
  EXPECT_EQ(rig.vpn->relay_protocol, "udp");
  rig.clock.advance(common::Millis(250));
  rig.tick();  // sent once: nothing more
  EXPECT_EQ(rig.sets_holding("multicast_forwarding="), 1u);
}

// The repeated true shows that a running thread is kept: one creation and one removal over three
// documents.
TEST(ConfigRefresh, PyxoGatewayThreadFollowsTheFlag) {
  ConfigRig rig;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const auto doc = [](bool on) {
    return PeerRig::document({PeerRig::entry(1)}, {{"pyxo_gateway", on}});
  };
  for (bool on : {true, true, false}) {
    rig.answers.push_back(doc(on));
    rig.vpn->config_refresh_wanted = true;
    rig.clock.advance(common::Seconds(2));
    rig.tick();
    EXPECT_EQ(rig.slot->occupied(), on);
  }
  EXPECT_EQ(sink->count("Successfully created Pyxo gateway thread"), 1u);
  EXPECT_EQ(sink->count("Destroying Pyxo gateway thread"), 1u);
  // The switch goes to the device with each applied document, so it is sent twice although the
  // thread was created once.
  EXPECT_EQ(rig.sets_holding("pyxo_gateway=true"), 2u);
}

// A gateway thread the system refuses leaves the slot empty, and every pass
// tries again; the daemon goes on.
TEST(ConfigRefreshDeathTest, APyxoGatewayThreadThatCannotStartIsTriedOnEachPass) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  // The statement runs in a child process, so refusing new threads cannot affect the other tests.
  // Exit code 2 means that the refusal could not be set up, 1 that the daemon behaved wrongly, and
  // 0 success.
  EXPECT_EXIT(
      {
        // The rig lives in a scope of its own: _Exit runs no destructor, and its
        // directory would stay behind.
        const int status = [] {
          ConfigRig rig;
          // Set directly, so the passes try to start the thread without a configuration having to
          // be fetched.
          rig.vpn->pyxo_gateway = true;
          auto sink = std::make_shared<common::log::CaptureSink>();
          common::log::ScopedSink scoped(sink);
          if (!common::testing::refuse_new_threads()) return 2;
          rig.tick();
          rig.clock.advance(common::Millis(250));
          rig.tick();
          // Two ticks have to give exactly two failed attempts, one per pass.
          return sink->count("Pyxo gateway thread spawn returned ") == 2 && !rig.slot->occupied() &&
                         !sink->contains("Successfully created Pyxo gateway thread")
                     ? 0
                     : 1;
        }();
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExitNodeAliveness, UnresponsiveExitNodeLoggedOnceAndBackTogether) {
  ConfigRig rig;
  rig.answers.push_back(PeerRig::document(
      {PeerRig::entry(1, {{"exit_node", true}, {"allowed_ips", {"100.64.0.1/32", "0.0.0.0/0"}}}),
       PeerRig::entry(2)}));
  rig.vpn->config_refresh_wanted = true;
  rig.tick();
  const EndpointId e = PeerRig::id(1);
  ASSERT_EQ(rig.vpn->exit_nodes.exit_node_peers, std::vector<EndpointId>{e});
  const netutils::IpNetwork everything{};
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  // The device reports the exit node's failover status with each status read.
  const auto report = [&](std::string_view status) {
    rig.device.set_status(
        fmt::format("public_key={}\nendpoint_id={}\nfailover_status={}\nerrno=0\n\n",
                    std::string(64, '1'), e.to_string(), status));
  };
  report("unresponsive");
  // Three ticks with the same status but one message expected: the log line belongs to the change,
  // not to the state.
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance(common::Millis(250));
    rig.tick();
  }
  EXPECT_EQ(sink->count("is unresponsive, stop using it"), 1u);
  EXPECT_EQ(rig.vpn->exit_nodes.unresponsive_exit_node, e);
  // While the exit node is marked unresponsive, its default route is withdrawn from the table.
  EXPECT_FALSE(rig.vpn->subnets.routes.contains(everything));
  report("alive");
  // Taken before the tick, because earlier ticks have already sent this line; just the increase
  // counts.
  const size_t polls_on = rig.sets_holding("exposes_matching_subnet=true");
  rig.clock.advance(common::Millis(250));
  rig.tick();
  EXPECT_EQ(rig.sets_holding("exposes_matching_subnet=true"), polls_on + 1);
  EXPECT_EQ(sink->count("it's alive again"), 1u);
  ASSERT_TRUE(rig.vpn->subnets.routes.contains(everything));
  EXPECT_EQ(rig.vpn->subnets.routes.at(everything).via, e);
  EXPECT_FALSE(rig.vpn->exit_nodes.unresponsive_exit_node.has_value());
  EXPECT_EQ(rig.vpn->exit_nodes.aliveness_polled_exit_node, e);  // polling back on the same tick
}

// Six doublings from 250 give 500, 1000, 2000, 4000, 8000 and 16000. Passing true returns the
// interval to 250 from any height, here from the cap.
TEST(ExitNodeAliveness, SubnetPollIntervalDoublesToTheCap) {
  std::vector<uint64_t> seen;
  uint64_t interval = 250;
  for (int i = 0; i < 6; ++i) seen.push_back(interval = next_subnet_poll_interval(interval, false));
  EXPECT_EQ(seen.back(), 16000u);
  // Ten more doublings would reach 16384000 ms without the cap.
  for (int i = 0; i < 10; ++i) interval = next_subnet_poll_interval(interval, false);
  EXPECT_EQ(interval, kSubnetPollIntervalCapMs);
  EXPECT_EQ(next_subnet_poll_interval(interval, true), 250u);
}

}  // namespace
}  // namespace wendral::vpn
