// Relay reset, suspend and wake handling of the tick.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/tick_rig.h"

namespace wendral::vpn {
namespace {

using testing::PeerRig;
using testing::TickTestRig;

// A device status in key=value lines. The errno=0 line has to stay: a status without it gives no
// public address on read-back, and the steps that use this text would then see no change.
constexpr const char* kPublicStatus = "public_ip=198.51.100.4\npublic_port=40001\nerrno=0\n\n";

// A local address change is first held back. In the first case it is seen at 0 s, still waits at 1
// s and at exactly 2 s, and causes the reset at 2.1 s; the tick 3 s later finds nothing new. A
// public change does not wait and takes the pending local reason with it, as the second case shows
// on its first tick. The clock and the rig's state carry over from step to step within a case, so
// the steps can't be reordered.
TEST(RelayReset, ReasonsAndTheirTiming) {
  struct Step {
    common::Nanos advance;
    bool public_change;
    const char* reason;  // nullptr: no reset on this tick
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"local change waits more than 2 s",
       {{common::Nanos(0), false, nullptr},
        {common::Seconds(1), false, nullptr},
        {common::Seconds(1), false, nullptr},
        {common::Millis(100), false, "Local IP changed. "},
        {common::Seconds(3), false, nullptr}}},
      {"local and public on one tick",
       {{common::Nanos(0), true, "Local IP changed. Public IP changed. "}}},
      {"suspend with a public change",
       {{common::Nanos(0), false, nullptr},
        {common::Seconds(5), false, "Local IP changed. "},
        {common::Seconds(121), true, "Public IP changed. Suspend detected."}}},
  };
  for (const auto& c : cases) {
    TickTestRig rig(0);
    rig.env_vars["WENDRAL_STUN"] = "local";
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scoped(sink);
    std::vector<std::string> seen;
    for (const auto& step : c.steps) {
      rig.clock.advance(step.advance);
      if (step.public_change) rig.device.set_status(kPublicStatus);
      sink->clear();
      auto& breaker = rig.peers.client.name_resolution.doh_circuit_breaker;
      // Three failures are enough to trip the breaker, and they are recorded anew before each
      // tick. That makes the two breaker checks below tell a reset from no reset on this very
      // tick.
      for (int i = 0; i < 3; ++i) breaker.record_failure(rig.clock.wall_now());
      rig.tick();
      // Stays empty when the tick logs no reset, which is what a null reason in the table is
      // compared with. The sink was cleared before the tick, so an earlier step's message can't
      // leak in.
      std::string reason;
      for (const auto& r : sink->lines()) {
        const std::string prefix = "About to reset relay because: ";
        if (r.message.starts_with(prefix)) reason = r.message.substr(prefix.size());
      }
      EXPECT_EQ(reason, step.reason ? step.reason : "") << c.name;
      // Any reset closes the DoH breaker, also one that keeps the relay.
      EXPECT_EQ(breaker.tripped_at().has_value(), step.reason == nullptr) << c.name;
      EXPECT_EQ(breaker.consecutive_failures() == 0, step.reason != nullptr) << c.name;
    }
    // The first reset without a suspend keeps the relay; later ones stop it.
    if (std::string(c.name) == "suspend with a public change") {
      // Two steps of this case log a reset, but just one reaches the relay: the one at 5 s is held
      // back, and the one after the 121 s gap goes through and carries the forget_previous flag.
      ASSERT_EQ(rig.relay_resets.size(), 1u);
      EXPECT_TRUE(rig.relay_resets.front().forget_previous);
      EXPECT_EQ(rig.events->wake_notices.size(), 1u);
    } else {
      EXPECT_TRUE(rig.relay_resets.empty()) << c.name;
    }
  }
}

// The local change is seen at 0 s and resets at 3 s, where the relay is kept. The public change at
// 4 s is the second reset, so it goes through. Its reason names the public address alone, since
// the local one was used up by the first reset, and without a suspend forget_previous stays false.
TEST(RelayReset, SecondResetWithoutSuspendStopsTheRelay) {
  TickTestRig rig(0);
  rig.env_vars["WENDRAL_STUN"] = "local";
  rig.tick();
  rig.clock.advance(common::Seconds(3));
  rig.tick();  // first: suppressed
  rig.device.set_status(kPublicStatus);
  rig.clock.advance(common::Seconds(1));
  rig.tick();
  ASSERT_EQ(rig.relay_resets.size(), 1u);
  EXPECT_EQ(rig.relay_resets.front().reason, "Public IP changed. ");
  EXPECT_FALSE(rig.relay_resets.front().forget_previous);
}

TEST(WakeHandling, SuspendForcesHandshakesAndDropsNotices) {
  TickTestRig rig(3);
  // The local address counts as already known, so no local change mixes its own reset into these
  // ticks.
  rig.peers.fields.last_local_ipv4 = rig.local;
  rig.answers.push_back(PeerRig::document({PeerRig::entry(1), PeerRig::entry(2), PeerRig::entry(3)}));
  rig.vpn->config_refresh_wanted = true;
  rig.tick();
  ASSERT_EQ(rig.vpn->config_peers.size(), 3u);
  size_t with_cert = 0;
  for (const auto& [id, peer] : rig.vpn->config_peers) with_cert += peer.cert_public_key.has_value();
  // A notice that is still pending when the suspend is noticed. It has to vanish without a
  // datagram, because the suspend already forces the handshakes.
  rig.peers.fields.wake_from_suspend.insert(PeerRig::id(1));
  // The jump of the clock between two ticks is what marks a suspend: 121 s does, while the 5 s
  // step in the reset test does not.
  rig.clock.advance(common::Seconds(121));
  rig.tick();
  EXPECT_EQ(rig.events->wake_notices.size(), 1u);
  EXPECT_EQ(rig.sets_holding("expire_peer_session=1\nrequest_keepalive=1"), with_cert);
  // Without this check the comparison above would also hold as 0 == 0 if no peer had a certificate
  // key.
  EXPECT_GT(with_cert, 0u);
  EXPECT_TRUE(rig.wake_datagrams.empty());
  EXPECT_TRUE(rig.peers.fields.wake_from_suspend.empty());
}

TEST(WakeHandling, NoticesSendDatagramsOnlyToTheMeshRange) {
  TickTestRig rig(2);
  rig.peers.fields.last_local_ipv4 = rig.local;
  rig.answers.push_back(PeerRig::document(
      {PeerRig::entry(1, {{"allowed_ips", {"100.64.0.9/32", "100.70.1.1/32", "100.200.0.1/32",
                                           "10.0.0.1/32"}}}),
       PeerRig::entry(2)}));
  rig.vpn->config_refresh_wanted = true;
  rig.tick();
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  rig.peers.fields.wake_from_suspend.insert(PeerRig::id(1));
  // No configured peer has this id. Its notice must be dropped like the other one instead of
  // staying in the set for later ticks.
  rig.peers.fields.wake_from_suspend.insert(PeerRig::id(9));
  rig.tick();
  EXPECT_EQ(rig.wake_datagrams, (std::vector<common::IpAddress>{
                                    *common::IpAddress::parse("100.64.0.9"),
                                    *common::IpAddress::parse("100.70.1.1")}));
  EXPECT_TRUE(sink->contains("cannot force handshake following wake from suspend notification"));
  EXPECT_TRUE(rig.peers.fields.wake_from_suspend.empty());
}

}  // namespace
}  // namespace wendral::vpn
