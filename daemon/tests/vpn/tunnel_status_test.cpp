/*
 * Feeds device status replies, written out as text, to VPN::take_tunnel_status and checks what the
 * VPN keeps from them. A reply is made of interface lines, then peer groups, then an errno line
 * and a blank line. Since one VPN takes several replies in a row, the tests can follow what
 * depends on the reply before: changed values, growing counters, peers that vanish and intervals
 * measured on the fake clock.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn {
namespace {

constexpr const char* kId1 = "6a1f0000-0000-4000-8000-000000000001";
constexpr const char* kId2 = "6a1f0000-0000-4000-8000-000000000002";

// Counts the calls and ignores the statistics, since the tests only ask how often sampling
// happens.
class CountingMetrics final : public TickMetrics {
 public:
  void record_quality_gauges(const PeerStats&) override { ++gauges; }
  void record_traffic_counters(const PeerStats&) override { ++counters; }
  int gauges = 0;
  int counters = 0;
};

// Member order matters: the client and the VPN are given the clock, and the VPN a pointer to
// metrics, so both must be declared earlier to be built first and destroyed last.
struct StatusRig {
  common::FakeClock clock;
  network::ClientSession client{"status", clock};
  SessionVpnFields fields;
  CountingMetrics metrics;
  VPN vpn{VpnEnvironment{&clock, {}, nullptr, &metrics}, DeviceClient{"wg25", {}, {}}};

  SessionRef session() { return {client, fields, "/nonexistent"}; }
  void take(const std::string& status) { vpn.take_tunnel_status(session(), status); }
};

// One peer group; `extra` lines (each ending in LF) go after the fixed ones.
std::string peer(const char* id, const std::string& extra = {}, uint8_t key = 0x11) {
  // The key is one byte repeated 32 times, so 0x11 gives 64 hex digits of "1". id[35] is the last
  // character of the 36-character id, which names kId1's peer "peer-1".
  return fmt::format("public_key={:02x}\nendpoint_id={}\nendpoint_name=peer-{}\n{}",
                     fmt::join(std::vector<uint8_t>(32, key), ""), id, id[35], extra);
}

// Adds the ending that marks a reply as whole; tests of cut-off replies pass their text without
// it.
std::string status(const std::string& interface, const std::string& peers = {}) {
  return interface + peers + "errno=0\n\n";
}

// A text is queued when the value changes or a minute after the last one. So 7 is sent at 0 s,
// held back at 1 s and sent again at 61 s, while 8 goes out one second later. A reply without the
// line forgets the value, which is why the second 25.00 is sent again after only two seconds. A
// negative value queues nothing.
TEST(TunnelStatus, QualityTextOnChangeAndEveryMinute) {
  StatusRig rig;
  const struct {
    common::Nanos advance;
    const char* loss;  // nullptr: no line
    const char* text;  // nullptr: nothing queued
  } steps[] = {
      {common::Seconds(0), "7", "quality: STUN_PACKET_LOSS_PCT=7"},
      {common::Seconds(1), "7", nullptr},
      {common::Seconds(60), "7", "quality: STUN_PACKET_LOSS_PCT=7"},
      {common::Seconds(1), "8", "quality: STUN_PACKET_LOSS_PCT=8"},
      {common::Seconds(1), "25.00", "quality: STUN_PACKET_LOSS_PCT=25"},
      {common::Seconds(1), nullptr, nullptr},
      {common::Seconds(1), "25.00", "quality: STUN_PACKET_LOSS_PCT=25"},
      {common::Seconds(1), "-3", nullptr},
  };
  for (const auto& s : steps) {
    // Emptied before each step, so the comparison sees only the text that step queued.
    rig.fields.front_end_texts.clear();
    rig.clock.advance(s.advance);
    rig.take(status(s.loss ? fmt::format("stun_packet_loss_pct={}\n", s.loss) : ""));
    if (s.text) {
      EXPECT_EQ(rig.fields.front_end_texts, std::vector<std::string>{s.text}) << s.loss;
    } else {
      EXPECT_TRUE(rig.fields.front_end_texts.empty()) << (s.loss ? s.loss : "none");
    }
  }
}

TEST(TunnelStatus, PeerGroupsAndTheirChecks) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  StatusRig rig;
  // A group without a valid endpoint id is not recorded; the networks follow
  // the IpNetwork rule.
  rig.take(status("", peer(kId1,
                           "allowed_ip=10.1.0.0/16\nallowed_ip=10.1.0.0\nallowed_ip=10.1.0.0/40\n"
                           "failover_status=unresponsive\nlatency=12\nrx_bytes=x\n") +
                          "public_key=" + std::string(64, 'a') + "\nendpoint_id=not-a-uuid\n" +
                          "public_key=" + std::string(64, 'b') + "\n"));
  // Of the three groups sent, one has an id that does not parse and one has none, which leaves
  // kId1's.
  ASSERT_EQ(rig.vpn.peer_stats.size(), 1u);
  const PeerStats& first = rig.vpn.peer_stats.begin()->second;
  // Of the three networks only the first is kept: the second has no prefix length and the third's
  // 40 exceeds the 32 bits of an IPv4 address. Each refused one logs a line, hence two below.
  EXPECT_EQ(first.allowed_ips, std::vector{*netutils::IpNetwork::parse("10.1.0.0/16")});
  EXPECT_EQ(sink->count("Invalid allowed ip/cidr format: "), 2u);
  EXPECT_EQ(first.latency_ms, 12);
  // "x" is not a number, so the field stays at zero and the rest of the group is still taken.
  EXPECT_EQ(first.rx_bytes, 0u);
  EXPECT_EQ(first.failover_status, FailoverStatus::Unresponsive);

  // Alive again: one line, the peer queued for a poll.
  rig.take(status("", peer(kId1, "failover_status=alive\n")));
  // The status was already alive by now, so this repeat must not log or queue again.
  rig.take(status("", peer(kId1, "failover_status=alive\n")));
  EXPECT_EQ(sink->count("Peer peer-1 is alive again so re-poll it for latency measurements"), 1u);
  EXPECT_EQ(rig.vpn.subnet_poll_peers, std::set{EndpointId::parse(kId1).value()});

  // Nothing sent yet and a new attempt time on three passes: a refresh.
  for (int attempt = 100; attempt <= 103; ++attempt) {
    EXPECT_FALSE(rig.vpn.config_refresh_wanted) << attempt;
    rig.take(status("", peer(kId2, fmt::format("tx_bytes=0\nlast_handshake_attempt_time_sec={}\n",
                                               attempt))));
  }
  EXPECT_TRUE(rig.vpn.config_refresh_wanted);
  EXPECT_EQ(rig.vpn.peer_stats.at(EndpointId::parse(kId2).value()).incomplete_handshake_attempts,
            3u);
  // Once a record shows something sent, the count stays.
  rig.take(status("", peer(kId2, "tx_bytes=5\nlast_handshake_attempt_time_sec=104\n")));
  // Read back instead of fixed, because the point is only that the replies for 105 and 106 add
  // nothing to it.
  const uint32_t count =
      rig.vpn.peer_stats.at(EndpointId::parse(kId2).value()).incomplete_handshake_attempts;
  rig.take(status("", peer(kId2, "tx_bytes=5\nlast_handshake_attempt_time_sec=105\n")));
  rig.take(status("", peer(kId2, "tx_bytes=9\nlast_handshake_attempt_time_sec=106\n")));
  EXPECT_EQ(rig.vpn.peer_stats.at(EndpointId::parse(kId2).value()).incomplete_handshake_attempts,
            count);

  // Traffic after idleness: idle beyond the keep-alive with more bytes.
  rig.vpn.config_refresh_wanted = false;
  const auto idle = [&](int seconds, int rx) {
    rig.take(status("", peer(kId1, fmt::format("persistent_keepalive_interval=25\n"
                                               "remote_idle_sec={}\nrx_bytes={}\n",
                                               seconds, rx))));
  };
  idle(10, 0);
  idle(20, 0);
  EXPECT_FALSE(rig.vpn.config_refresh_wanted);
  idle(60, 0);  // idle, but nothing came in
  EXPECT_FALSE(rig.vpn.config_refresh_wanted);
  // 90 s is beyond the 25 s keep-alive and rx_bytes rose from 0 to 400, so both conditions hold
  // for the first time.
  idle(90, 400);
  EXPECT_TRUE(rig.vpn.config_refresh_wanted);
}

// Peers that leave the device leave the statistics too (and their traffic
// marks); a status that did not come whole changes nothing.
TEST(TunnelStatus, RecordsGoWithTheirPeers) {
  StatusRig rig;
  const std::string keepalive = "persistent_keepalive_interval=25\nremote_idle_sec=1\n";
  rig.take(status("", peer(kId1, keepalive) + peer(kId2, keepalive, 0x22)));
  // The same two peers again: their records are updated in place, not added a second time.
  rig.take(status("", peer(kId1, keepalive) + peer(kId2, keepalive, 0x22)));
  ASSERT_EQ(rig.vpn.peer_stats.size(), 2u);
  ASSERT_EQ(rig.vpn.peer_traffic.size(), 2u);
  // Neither text has the errno ending. The second names only kId2, so taking it as whole would
  // wrongly drop kId1.
  for (const std::string& partial : {std::string(), peer(kId2, keepalive, 0x22)}) {
    rig.take(partial);
    EXPECT_EQ(rig.vpn.peer_stats.size(), 2u);
    EXPECT_EQ(rig.vpn.peer_traffic.size(), 2u);
  }
  rig.take(status("", peer(kId2, keepalive, 0x22)));
  EXPECT_EQ(rig.vpn.peer_stats.size(), 1u);
  EXPECT_EQ(rig.vpn.peer_traffic.size(), 1u);
  EXPECT_TRUE(rig.vpn.peer_stats.contains(EndpointId::parse(kId2).value()));
  // Whole but without peers, so it empties both maps, unlike the empty string above.
  rig.take(status(""));
  EXPECT_TRUE(rig.vpn.peer_stats.empty());
  EXPECT_TRUE(rig.vpn.peer_traffic.empty());
}

TEST(TunnelStatus, RelayValuesKeepUnknownTexts) {
  StatusRig rig;
  rig.take(status("relay_state=valid\nrelay_required=true\nrelay_heartbeat_failing=true\n"
                  "recommended_relay_servers=192.0.2.1:3478,bad,192.0.2.2:3479\n"));
  EXPECT_EQ(rig.vpn.relay_state, 1);
  EXPECT_TRUE(rig.vpn.relay_required);
  // "bad" has no address and port and is skipped without losing its neighbours.
  EXPECT_EQ(rig.vpn.recommended_relay_servers.size(), 2u);
  // "unknown" and "yes" are not recognised, so both earlier values stay. The server list works the
  // other way: a reply without that line empties it.
  rig.take(status("relay_state=unknown\nrelay_required=yes\nrelay_heartbeat_failing=false\n"));
  EXPECT_EQ(rig.vpn.relay_state, 1);
  EXPECT_TRUE(rig.vpn.relay_required);
  EXPECT_FALSE(rig.vpn.relay_heartbeat_failing);
  EXPECT_TRUE(rig.vpn.recommended_relay_servers.empty());
  rig.take("");  // the device did not answer
  EXPECT_EQ(rig.vpn.relay_state, 1);
}

TEST(TunnelStatus, GaugesEveryFiveSecondsCountersEvery59) {
  StatusRig rig;
  rig.vpn.metrics_enabled = true;
  rig.take(status(""));  // no peers: nothing sampled, the due times stay
  EXPECT_EQ(rig.metrics.gauges + rig.metrics.counters, 0);
  // Thirteen passes, from 0 s to 60 s in steps of five. Each one samples the gauges; the counters
  // wait, as 55 s is still short of 59 s, and come again at 60 s.
  for (int t = 0; t <= 60; t += 5) {
    rig.take(status("", peer(kId1)));
    rig.clock.advance(common::Seconds(5));
  }
  EXPECT_EQ(rig.metrics.gauges, 13);
  EXPECT_EQ(rig.metrics.counters, 2);  // at 0 s and 60 s
}

}  // namespace
}  // namespace wendral::vpn
