/*
 * Checks a tunnel's time limits by moving a shared test clock to chosen instants and running a
 * single timer step there. The fixture holds two connected tunnels and does the handshakes and
 * data transfers that start the various timers. Many tests look at the last millisecond before a
 * limit and at the limit itself, so the instants count from the start of the fixture and must not
 * go backwards within a test. Moving the clock does not run the timers; a tunnel notices the new
 * time when it is stepped or used.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::noise {
namespace {

using testing::complete_handshake;
using testing::delivered_packet;
using testing::ip_packet;
using testing::single_datagram;
using testing::TunnelPair;

// pair must stay declared before start_, which reads the pair's clock when the fixture is built.
// The buffers are shared by all steps and transfers of a test.
struct TimerFixture {
  TunnelPair pair;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
  std::vector<uint8_t> out = std::vector<uint8_t>(65535);

  // Moves the clock to `ms` after the start and runs one timer step.
  TunnResult step_at(common::RwLock<Tunn>& t, int64_t ms) {
    // The time is absolute, not a delay. Stepping a and then b at the same instant moves the clock
    // just once, as the second difference is zero.
    const common::Nanos target = start_ + common::Millis(ms);
    pair.clock.advance(target - pair.clock.now());
    return Tunn::update_timers(t, buf, "192.0.2.9:51820");
  }
  // a initiates, b answers, a's keepalive reaches b.
  void handshake() {
    // Both tunnels stay locked for writing until the handshake is complete, so a caller must not
    // hold a guard on either of them.
    auto a = pair.a.tunnel->write();
    auto b = pair.b.tunnel->write();
    complete_handshake(pair, *a, *b);
  }
  // One data packet from `from` to `to`.
  void data(common::RwLock<Tunn>& from, common::RwLock<Tunn>& to) {
    const auto packet = ip_packet(5);
    const auto datagram = single_datagram(from.write()->encapsulate({packet}, buf));
    EXPECT_EQ(delivered_packet(pair.deliver(*to.write(), datagram, out)), packet);
  }
  // Counts the slots that hold a session, whichever they are, by adding 1 for each pointer that is
  // not null.
  size_t sessions(common::RwLock<Tunn>& t) {
    auto g = t.read();
    size_t n = 0;
    for (size_t i = 0; i < kSessionSlots; ++i) n += *g->session(i)->read() != nullptr;
    return n;
  }

 private:
  common::Nanos start_ = pair.clock.now();
};

// The limit itself still belongs to the session: at 180,000 ms it is there, one millisecond later
// it is gone.
TEST(Timers, SessionExpiresOnlyAfterMoreThan180Seconds) {
  TimerFixture f;
  f.handshake();
  auto& a = *f.pair.a.tunnel;
  EXPECT_TRUE(f.step_at(a, 180'000).is<TunnResult::Done>());
  EXPECT_EQ(f.sessions(a), 1u);
  EXPECT_TRUE(f.step_at(a, 180'001).is<TunnResult::Done>());
  EXPECT_EQ(f.sessions(a), 0u);
  // The mask with 7 turns the running session index into a slot number from 0 to 7.
  const uint32_t current = a.read()->current_session_index();
  EXPECT_EQ(a.read()->session_timer(current & 7), 180'001u);  // the slot's timer restarts
}

// The connection limit is three times the 180 s of a session and, unlike that one, applies at the
// exact millisecond. Expiry also drops the queued packets, and later steps keep reporting it until
// a new handshake begins.
TEST(Timers, ConnectionExpiresAt540SecondsWithoutASessionAndStaysExpired) {
  TimerFixture f;
  f.handshake();
  auto& a = *f.pair.a.tunnel;
  EXPECT_FALSE(f.step_at(a, 530'000).error().has_value());
  a.write()->queue_packet({ip_packet(1)});  // young enough to be kept until then
  EXPECT_FALSE(f.step_at(a, 539'999).error().has_value());
  EXPECT_EQ(a.write()->queued_packet_count(), 1u);
  EXPECT_EQ(f.step_at(a, 540'000).error(), TunnelError::ConnectionExpired);
  EXPECT_EQ(a.write()->queued_packet_count(), 0u);
  EXPECT_EQ(f.step_at(a, 600'000).error(), TunnelError::ConnectionExpired);

  // Sending starts a handshake again, which leaves the expired state.
  const TunnResult init = a.write()->encapsulate({ip_packet(2)}, f.buf);
  // 148 bytes is the length of a WireGuard handshake initiation, so the packet itself was not sent
  // yet.
  EXPECT_EQ(single_datagram(init).size(), 148u);
  EXPECT_FALSE(f.step_at(a, 600'001).error().has_value());
}

// The handshake starts at 1 s, so the first resend is due at 6 s and the next at 11 s, each 5 s
// after the last send. Giving up is counted from the start instead: 1 + 90 = 91 s, however many
// resends there were.
TEST(Timers, UnansweredInitiationIsResentAfter5SecondsAndGivenUpAfter90) {
  TimerFixture f;
  auto& a = *f.pair.a.tunnel;
  (void)f.step_at(a, 1000);
  (void)single_datagram(a.write()->encapsulate({ip_packet(1)}, f.buf));
  EXPECT_TRUE(f.step_at(a, 5999).is<TunnResult::Done>());
  const TunnResult resent = f.step_at(a, 6000);
  EXPECT_EQ(single_datagram(resent).size(), 148u);
  EXPECT_TRUE(f.step_at(a, 6500).is<TunnResult::Done>());
  EXPECT_EQ(single_datagram(f.step_at(a, 11'000)).size(), 148u);
  // The first packet has long expired; one queued at 86 s is young enough.
  f.pair.clock.advance(std::chrono::seconds(75));
  // Queued directly rather than sent, so that it is still waiting when the attempt is given up and
  // its removal can be seen.
  a.write()->queue_packet({ip_packet(2)});
  // 90 s after the handshake started (not after the last resend).
  EXPECT_EQ(single_datagram(f.step_at(a, 90'999)).size(), 148u);
  EXPECT_EQ(a.write()->queued_packet_count(), 1u);
  EXPECT_EQ(f.step_at(a, 91'000).error(), TunnelError::ConnectionExpired);
  EXPECT_EQ(a.write()->queued_packet_count(), 0u);
}

// The 10 s count from b's last send at 1 s, not from the data it received at 2 s, so the keepalive
// is due at 11 s.
TEST(Timers, PassiveKeepaliveOnceAfter10SecondsWithoutSending) {
  TimerFixture f;
  auto& a = *f.pair.a.tunnel;
  auto& b = *f.pair.b.tunnel;
  (void)f.step_at(a, 1000);
  (void)f.step_at(b, 1000);
  f.handshake();  // b's last packet sent: its response at 1 s
  (void)f.step_at(a, 2000);
  (void)f.step_at(b, 2000);
  f.data(a, b);  // b receives data at 2 s
  EXPECT_TRUE(f.step_at(b, 10'999).is<TunnResult::Done>());
  const auto keepalive = single_datagram(f.step_at(b, 11'000));
  // An empty data message is 32 bytes long: a 16-byte header and a 16-byte authentication tag.
  EXPECT_EQ(keepalive.size(), 32u);
  EXPECT_EQ(common::load_u32_le(keepalive.data()), kDataType);
  EXPECT_TRUE(f.step_at(b, 25'000).is<TunnResult::Done>());  // one per data received
}

// Opens its own tunnel because the interval is part of the configuration. The first step after the
// handshake sends at once, at 1 s, and the next keepalive follows 25 s later, at 26 s and not a
// millisecond before.
TEST(Timers, PersistentKeepaliveAtOnceThenEvery25Seconds) {
  TimerFixture f;
  TunnConfig ca = f.pair.config(f.pair.a, f.pair.b, 1);
  ca.persistent_keepalive = 25;
  auto a = Tunn::open(std::move(ca), f.pair.clock, f.pair.random);
  ASSERT_TRUE(a.has_value());
  complete_handshake(f.pair, *(*a)->write(), *f.pair.b.tunnel->write());
  EXPECT_EQ(single_datagram(f.step_at(**a, 1000)).size(), 32u);
  EXPECT_TRUE(f.step_at(**a, 25'999).is<TunnResult::Done>());
  EXPECT_EQ(single_datagram(f.step_at(**a, 26'000)).size(), 32u);
  EXPECT_TRUE(f.step_at(**a, 26'250).is<TunnResult::Done>());
}

// Established at 1 s, the session is due for renewal at 121 s, and a alone starts it. If b did so
// too, both sides would open handshakes at the same time.
TEST(Timers, OnlyTheInitiatorRekeysAfter120Seconds) {
  TimerFixture f;
  auto& a = *f.pair.a.tunnel;
  auto& b = *f.pair.b.tunnel;
  (void)f.step_at(a, 1000);
  (void)f.step_at(b, 1000);
  f.handshake();  // established at 1 s on both sides; a is the initiator
  (void)f.step_at(a, 2000);
  (void)f.step_at(b, 2000);
  f.data(a, b);
  f.data(b, a);
  EXPECT_TRUE(f.step_at(a, 120'999).is<TunnResult::Done>());
  EXPECT_EQ(single_datagram(f.step_at(a, 121'000)).size(), 148u);  // REKEY_AFTER_TIME
  // 170 s is well past b's own 121 s, yet before its session would end after 181 s, so b stays
  // quiet by role and not for want of a session.
  EXPECT_FALSE(f.step_at(b, 170'000).is<TunnResult::WriteToNetwork>());
  EXPECT_TRUE(std::holds_alternative<HandshakeNone>(b.write()->handshake().lock()->state));
}

// Before a handshake the time is absent rather than zero. Afterwards it equals the present, and
// the round trip is 0 ms, because the clock stands still during the exchange.
TEST(Timers, StatsReportHandshakeTimeOnlyWithASession) {
  TimerFixture f;
  auto& a = *f.pair.a.tunnel;
  TunnStats before = Tunn::stats(a);
  EXPECT_FALSE(before.last_handshake.has_value());
  EXPECT_EQ(before.loss, 0.0F);
  (void)f.step_at(a, 3000);
  f.handshake();
  f.data(a, *f.pair.b.tunnel);
  const TunnStats after = Tunn::stats(a);
  ASSERT_TRUE(after.last_handshake.has_value());
  EXPECT_EQ(*after.last_handshake, f.pair.clock.wall_now());
  EXPECT_EQ(after.last_rtt_ms, 0u);
  EXPECT_EQ(after.tx_bytes, 60u);
}

// Here the handshake happens at the very start of the clock. A time of zero must not be mistaken
// for no handshake, on the initiating side or on the answering one.
TEST(Timers, AHandshakeBeforeTheFirstTimerStepCountsInTheStats) {
  TimerFixture f;
  auto& a = *f.pair.a.tunnel;
  auto& b = *f.pair.b.tunnel;
  f.handshake();  // at once: neither tunnel has stepped its timers yet
  f.data(a, b);
  EXPECT_TRUE(Tunn::stats(a).last_handshake.has_value());
  EXPECT_TRUE(Tunn::stats(b).last_handshake.has_value());
}

}  // namespace
}  // namespace glenwick::noise
