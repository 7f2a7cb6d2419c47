#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/receive_counter_window.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::noise {

// Reaches into a session to put its counter near the end of its range.
struct SessionTestAccess {
  static void set_sending_counter(Session& s, uint64_t v) { s.sending_counter_.store(v); }
};

namespace {

using testing::complete_handshake;
using testing::delivered_packet;
using testing::ip_packet;
using testing::single_datagram;
using testing::TunnelPair;

uint64_t counter_of(std::span<const uint8_t> datagram) {
  return common::load_u64_le(datagram.data() + 8);
}

// Two tunnels after a completed classic exchange, both held for writing.
struct Connected {
  using Guard = decltype(std::declval<common::RwLock<Tunn>&>().write());
  TunnelPair pair;
  Guard a{pair.a.tunnel->write()};
  Guard b{pair.b.tunnel->write()};
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
  std::vector<uint8_t> out = std::vector<uint8_t>(65535);
  Connected() { complete_handshake(pair, *a, *b); }
};

TEST(Tunnel, ClassicHandshakeCarriesDataBothWays) {
  TunnelPair pair;
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto first = ip_packet(1);
  const auto second = ip_packet(2, 1400);

  // No session yet: the packet waits and an initiation goes out.
  const auto init = single_datagram(a->encapsulate({first}, buf));
  ASSERT_EQ(init.size(), 148u);
  EXPECT_EQ(common::load_u32_le(init.data()), 1u);
  EXPECT_TRUE(a->encapsulate({second}, buf).is<TunnResult::Done>());  // handshake in progress
  EXPECT_EQ(a->queued_packet_count(), 2u);

  const auto response = single_datagram(pair.deliver(*b, init, out));
  ASSERT_EQ(response.size(), 92u);
  EXPECT_EQ(common::load_u32_le(response.data()), 2u);
  EXPECT_EQ(common::load_u32_le(response.data() + 8), common::load_u32_le(init.data() + 4));
  const uint32_t b_index = common::load_u32_le(response.data() + 4);
  EXPECT_EQ(b->current_session_index(), 0u);  // the responder waits for data
  EXPECT_EQ(b->status(), 1);

  // The initiator's first packet: a 32-byte keepalive with counter 0.
  const auto keepalive = single_datagram(pair.deliver(*a, response, buf));
  ASSERT_EQ(keepalive.size(), 32u);
  EXPECT_EQ(common::load_u32_le(keepalive.data()), 4u);
  EXPECT_EQ(common::load_u32_le(keepalive.data() + 4), b_index);
  EXPECT_EQ(counter_of(keepalive), 0u);
  EXPECT_EQ(a->current_session_index(), common::load_u32_le(init.data() + 4));

  EXPECT_TRUE(pair.deliver(*b, keepalive, out).is<TunnResult::Done>());
  EXPECT_EQ(b->current_session_index(), b_index);

  // The receive path drains the queue in order.
  std::vector<std::vector<uint8_t>> delivered;
  while (auto queued = a->dequeue_packet()) {
    const auto datagram = single_datagram(a->encapsulate(queued->view(), buf));
    delivered.push_back(delivered_packet(pair.deliver(*b, datagram, out)));
  }
  EXPECT_EQ(delivered, (std::vector<std::vector<uint8_t>>{first, second}));
  EXPECT_EQ(a->tx_bytes(), first.size() + second.size());

  const auto reply = ip_packet(3, 1420);
  const auto datagram = single_datagram(b->encapsulate({reply}, out));
  EXPECT_EQ(datagram.size(), reply.size() + 32);
  EXPECT_EQ(delivered_packet(pair.deliver(*a, datagram, buf)), reply);
}

// The inner packet's own length field decides what reaches the interface: a
// length shorter than the IP header, or longer than what arrived, is dropped
// and not counted.
TEST(Tunnel, InnerPacketLengthMustCoverTheHeaderAndFitThePacket) {
  Connected c;
  const auto v4 = [](size_t size, uint16_t total) {
    std::vector<uint8_t> p = ip_packet(5, 60);
    p.resize(size, 5);
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    return p;
  };
  const auto v6 = [](size_t size, uint16_t payload) {
    std::vector<uint8_t> p(size, 6);
    p[0] = 0x60;
    p[4] = uint8_t(payload >> 8);
    p[5] = uint8_t(payload);
    return p;
  };
  std::vector<uint8_t> not_ip = ip_packet(5);
  not_ip[0] = 0x55;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    size_t delivered;  // 0: dropped
  };
  const Case cases[] = {
      {"IPv4, total length 0", v4(60, 0), 0},
      {"IPv4, total length 19", v4(60, 19), 0},
      {"IPv4, total length 20", v4(60, 20), 20},
      {"IPv4, total length 60", v4(60, 60), 60},
      {"IPv4, total length 61", v4(60, 61), 0},
      {"IPv4, total length 40 with padding after it", v4(60, 40), 40},
      {"IPv4, 19 bytes", v4(19, 19), 0},
      {"IPv6, 39 bytes", v6(39, 0), 0},
      {"IPv6, no payload", v6(40, 0), 40},
      {"IPv6, whole", v6(60, 20), 60},
      {"IPv6, padding after it", v6(60, 0), 40},
      {"IPv6, payload longer than the packet", v6(60, 21), 0},
      {"neither version", not_ip, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t rx_before = c.b->rx_bytes();
    const auto datagram = single_datagram(c.a->encapsulate({k.packet}, c.buf));
    const TunnResult r = c.pair.deliver(*c.b, datagram, c.out);
    if (k.delivered == 0) {
      EXPECT_EQ(r.error(), TunnelError::InvalidPacket) << r.debug_string();
      EXPECT_EQ(c.b->rx_bytes(), rx_before);
    } else {
      EXPECT_EQ(delivered_packet(r),
                std::vector<uint8_t>(k.packet.begin(), k.packet.begin() + k.delivered));
      EXPECT_EQ(c.b->rx_bytes(), rx_before + k.delivered);
    }
  }
}

TEST(Tunnel, SimultaneousInitiationCompletesBothExchanges) {
  TunnelPair pair;
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto packet = ip_packet(7);
  const auto init_a = single_datagram(a->encapsulate({packet}, buf));
  const auto init_b = single_datagram(b->encapsulate({packet}, out));

  // Each answers the other's initiation; its own moves to previous.
  const auto resp_b = single_datagram(pair.deliver(*b, init_a, out));
  const auto resp_a = single_datagram(pair.deliver(*a, init_b, buf));
  EXPECT_TRUE(std::holds_alternative<HandshakeInitSentState>(a->handshake().lock()->previous));

  const auto keep_a = single_datagram(pair.deliver(*a, resp_b, buf));
  ASSERT_TRUE(pair.deliver(*b, keep_a, out).is<TunnResult::Done>());
  const auto keep_b = single_datagram(pair.deliver(*b, resp_a, out));
  ASSERT_TRUE(pair.deliver(*a, keep_b, buf).is<TunnResult::Done>());

  int sessions_a = 0;
  for (size_t i = 0; i < kSessionSlots; ++i) sessions_a += *a->session(i)->read() != nullptr;
  EXPECT_EQ(sessions_a, 2);

  for (auto* sender : {&a, &b}) {
    auto* receiver = sender == &a ? &b : &a;
    while (auto queued = (*sender)->dequeue_packet()) {
      const auto datagram = single_datagram((*sender)->encapsulate(queued->view(), buf));
      EXPECT_EQ(delivered_packet(pair.deliver(**receiver, datagram, out)), packet);
    }
  }
}

TEST(Tunnel, QueueHolds1024PacketsAndDropsThe1025th) {
  TunnelPair pair;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  auto a = pair.a.tunnel->write();
  const auto packet = ip_packet(1, 20);
  for (int i = 0; i < 1024; ++i) a->queue_packet({packet});
  EXPECT_EQ(a->queued_packet_count(), 1024u);
  EXPECT_FALSE(sink->contains("Queue full"));
  a->queue_packet({packet});
  EXPECT_EQ(a->queued_packet_count(), 1024u);
  EXPECT_EQ(sink->count("wg-a | Queue full, drop packet"), 1u);

  // A sender that goes on dropping writes one line per window, then the
  // count of those held back before the next.
  for (int i = 0; i < 500; ++i) a->queue_packet({packet});
  EXPECT_EQ(a->queued_packet_count(), 1024u);
  EXPECT_EQ(sink->count("wg-a | Queue full, drop packet"), 1u);
  pair.clock.advance(Tunn::kQueueFullLogWindow);
  a->queue_packet({packet});
  EXPECT_EQ(sink->count("wg-a | Queue full, drop packet"), 2u);
  EXPECT_TRUE(sink->contains("500 more \"{} | Queue full, drop packet\" lines were not logged"));
}

// A packet waits for a session at most 15 s: the timer step drops older ones
// (exactly 15 s is kept). One taken from a queue and queued again (put back,
// or moved to the peer's next tunnel) keeps its age.
TEST(Tunnel, QueuedPacketsLiveFifteenSecondsWhereverTheyAreQueued) {
  TunnelPair pair;
  std::vector<uint8_t> buf(65535);
  const auto waiting_after_step = [&](common::RwLock<Tunn>& t) {
    EXPECT_TRUE(Tunn::update_timers(t, buf, "peer").is<TunnResult::Done>());
    return t.write()->queued_packet_count();
  };
  common::RwLock<Tunn>& a = *pair.a.tunnel;
  common::RwLock<Tunn>& b = *pair.b.tunnel;
  a.write()->queue_packet({ip_packet(1)});
  a.write()->queue_packet({ip_packet(2)});
  pair.clock.advance(std::chrono::seconds(10));
  a.write()->queue_packet({ip_packet(3)});
  pair.clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(waiting_after_step(a), 3u);
  pair.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(waiting_after_step(a), 1u);

  const auto moved = a.write()->dequeue_packet();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->data, ip_packet(3));
  b.write()->queue_packet(moved->view());
  b.write()->queue_packet({ip_packet(4)});
  pair.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(waiting_after_step(b), 1u);
  EXPECT_EQ(b.write()->dequeue_packet()->data, ip_packet(4));
}

TEST(ReceiveCounterWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"out of order", {{0, true}, {5, true}, {3, true}, {1, true}, {4, true}, {2, true}}},
      {"repeat", {{0, true}, {1, true}, {1, false}, {0, false}, {2, true}}},
      {"far below", {{2000, true}, {977, true}, {976, false}, {1999, true}, {977, false}}},
      // 1029 reuses the bit of 5: it must have been cleared by the jump.
      {"jump of 1024 or more forgets",
       {{5, true},
        {6, true},
        {1100, true},
        {1029, true},
        {1030, true},
        {1029, false},
        {76, false},
        {77, true}}},
      {"jump inside the window clears skipped bits",
       {{5, true},
        {1020, true},
        {1040, true},
        {1029, true},
        {1029, false},
        {1019, true},
        {1020, false}}},
      {"long jump", {{1, true}, {2, true}, {100000, true}, {98977, true}, {98976, false}}},
  };
  for (const auto& c : cases) {
    ReceiveCounterWindow w;
    uint64_t accepted = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(w.will_accept(s.counter), s.accepted) << c.name << " counter " << s.counter;
      auto r = w.mark(s.counter);
      EXPECT_EQ(r.has_value(), s.accepted) << c.name << " counter " << s.counter;
      if (!r) {
        EXPECT_EQ(r.error(), TunnelError::InvalidCounter);
      }
      accepted += s.accepted;
    }
    EXPECT_EQ(w.receive_count(), accepted) << c.name;
  }
}

TEST(Session, RefusesToSendOnceItsCounterIsUsedUpAndTheTunnelRekeys) {
  Connected c;
  auto& [pair, a, b, buf, out] = c;
  std::shared_ptr<Session> session = *a->session(a->current_session_index() & 7)->read();
  SessionTestAccess::set_sending_counter(*session, Session::kSendingCounterLimit - 1);

  const auto packet = ip_packet(9);
  const auto last = single_datagram(a->encapsulate({packet}, buf));
  EXPECT_EQ(counter_of(last), 0xffffffffu);
  EXPECT_EQ(delivered_packet(pair.deliver(*b, last, out)), packet);

  // No counter left: no wrap to 0, but the packet waits for a new handshake.
  EXPECT_EQ(session->encrypt_packet(packet, buf, kDataType).error(), TunnelError::InvalidCounter);
  const auto init = single_datagram(a->encapsulate({packet}, buf));
  EXPECT_EQ(init.size(), 148u);
  EXPECT_EQ(a->queued_packet_count(), 1u);
}

// A run of one peer's packets takes its counters in one step: consecutive,
// after the last one taken, and only while all of them fit below the limit;
// a run that would pass it gets none, and the session is used up.
TEST(Session, ARunTakesConsecutiveCountersOnlyWhileAllFit) {
  struct Case {
    const char* what;
    uint64_t next;  // the session's next counter
    uint32_t count;
    bool taken;
  };
  constexpr uint64_t kLimit = Session::kSendingCounterLimit;
  const std::vector<Case> cases = {
      {"fresh", 0, 5, true},
      {"up to the last", kLimit - 3, 3, true},
      {"one past the last", kLimit - 3, 4, false},
      {"used up", kLimit, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connected c;
    auto& [pair, a, b, buf, out] = c;
    std::shared_ptr<Session> session = *a->session(a->current_session_index() & 7)->read();
    SessionTestAccess::set_sending_counter(*session, k.next);
    const std::optional<Tunn::CurrentRun> run = a->claim_current_run(k.count, 100);
    ASSERT_EQ(run.has_value(), k.taken);
    if (k.taken) {
      EXPECT_EQ(run->first, k.next);
      EXPECT_EQ(run->session, session);
      EXPECT_EQ(session->next_sending_counter(), k.next + k.count);
      // A packet sealed with the run's last counter opens at the peer.
      const auto packet = ip_packet(9);
      const std::span<uint8_t> sealed =
          session->seal_with_counter(run->first + k.count - 1, packet, buf, run->message_type);
      EXPECT_EQ(counter_of(sealed), run->first + k.count - 1);
      EXPECT_EQ(delivered_packet(pair.deliver(*b, sealed, out)), packet);
    } else {
      EXPECT_EQ(session->encrypt_packet(ip_packet(9), buf, kDataType).error(),
                TunnelError::InvalidCounter);
    }
  }
}

// Regression: the chained tunnel after a rotation must share the sessions
// themselves. Copies restart the counter (nonce reuse under one key) and keep
// a second replay window (replays accepted).
TEST(ChainedTunnel, SharesSessionsSoNoCounterRepeatsAndReplaysFail) {
  TunnelPair pair;
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  {
    auto a = pair.a.tunnel->write();
    auto b = pair.b.tunnel->write();
    complete_handshake(pair, *a, *b);
  }
  auto old_a = pair.a.tunnel;
  std::shared_ptr<const ChainedTunnel> chained =
      Tunn::new_chained(*old_a->read(), pair.b.static_private->public_key());
  for (size_t i = 0; i < kSessionSlots; ++i) {
    EXPECT_EQ(*chained->sessions[i]->read(), *old_a->read()->session(i)->read());
  }

  // The rotated tunnel starts with empty slots and sends through the chain.
  TunnConfig config = pair.config(pair.a, pair.b, 1);
  config.chained = chained;
  auto rotated = Tunn::open(std::move(config), pair.clock, pair.random);
  ASSERT_TRUE(rotated.has_value());

  std::set<uint64_t> counters;
  std::vector<std::vector<uint8_t>> sent;
  const auto packet = ip_packet(4);
  auto record = [&](std::span<const uint8_t> datagram) {
    EXPECT_EQ(common::load_u32_le(datagram.data()), kDataType);
    EXPECT_TRUE(counters.insert(counter_of(datagram)).second) << "counter repeats";
    sent.emplace_back(datagram.begin(), datagram.end());
  };
  for (int round = 0; round < 3; ++round) {
    record(single_datagram(old_a->write()->encapsulate({packet}, buf)));
    TunnResult r = (*rotated)->write()->encapsulate({packet}, buf);
    if (auto* many = r.get_if<TunnResult::WritePackets>()) {
      record(many->packets.front());  // data through the old session, then the initiation
      EXPECT_EQ(many->packets.back().size(), 148u);
    } else {
      record(single_datagram(r));  // handshake in progress: old session only
    }
  }
  EXPECT_EQ(counters.size(), 6u);

  auto b = pair.b.tunnel->write();
  for (const auto& d : sent) EXPECT_EQ(delivered_packet(pair.deliver(*b, d, out)), packet);
  EXPECT_EQ(pair.deliver(*b, sent[2], out).error(), TunnelError::InvalidCounter);
}

TEST(TunnResult, DebugTextIsTheVariantNameWithItsPayload) {
  EXPECT_EQ(TunnResult().debug_string(), "Done");
  EXPECT_EQ(TunnResult::err(TunnelError::InvalidAeadTag).debug_string(), "Err(InvalidAeadTag)");
  uint8_t bytes[] = {4, 0, 9};
  EXPECT_EQ(TunnResult::write_to_network(bytes).debug_string(), "WriteToNetwork([4, 0, 9])");
  EXPECT_EQ(static_cast<int>(TunnResult(TunnResult::WritePackets{}).tag()), 13);
}

}  // namespace
}  // namespace glenwick::noise
