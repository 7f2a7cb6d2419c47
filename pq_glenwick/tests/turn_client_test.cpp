// The TURN client's protocol state on a fake clock, against a server that
// answers as told (turn_server_model.h): the Allocate exchange, permissions
// and channels, what the client believes of the server's answers, its
// renewals and the release of peers it no longer uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/bytes.h"
#include "pq_glenwick/src/device/turn_client.h"
#include "pq_glenwick/tests/turn_server_model.h"

namespace glenwick::device {
namespace turn_client_test {
namespace {

using noise::StunClass;
using testing::TurnServerModel;
namespace method = noise::stun_method;
namespace attr = noise::stun_attr;

const common::SocketAddress kServer{common::IpAddress::v4({127, 0, 0, 1}), 3478};
const common::SocketAddress kRelayed{common::IpAddress::v4({127, 0, 0, 1}), 50000};
const common::SocketAddress kPeer{common::IpAddress::v4({10, 0, 0, 7}), 4000};

common::SecretBytes password() { return common::SecretBytes(common::as_bytes("pass")); }

std::string text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

bool is_request(std::span<const uint8_t> datagram, uint16_t method) {
  const auto m = noise::parse_stun_message(datagram);
  return m && m->cls == StunClass::Request && m->method == method;
}

// A client on a fake clock and the server it talks to.
struct Rig {
  Rig() = default;
  explicit Rig(const TurnTimings& t) : timings(t) {}

  common::FakeClock clock;
  common::DeterministicRandom random{20};
  TurnTimings timings;
  TurnClientCore core{kServer, "user", password(), clock, random, timings};
  TurnServerModel server{kRelayed};
  TurnOutbox out;

  // The Allocate exchange through its 401 challenge, granted for `lifetime`
  // seconds.
  void allocate(uint32_t lifetime = 600) {
    core.start_allocate(out);
    const auto challenged = take_one();
    (void)core.handle(server.refuse(challenged, 401), out);
    (void)core.handle(server.success(take_one(), lifetime), out);
  }

  std::vector<uint8_t> take_one() {
    EXPECT_EQ(out.size(), 1u);
    auto d = out.empty() ? std::vector<uint8_t>{} : out.front();
    out.clear();
    return d;
  }
  // The first request of `method` in `out`, taken out of it.
  std::vector<uint8_t> take(uint16_t method) {
    const auto it = std::find_if(out.begin(), out.end(),
                                 [&](const auto& d) { return is_request(d, method); });
    if (it == out.end()) {
      ADD_FAILURE() << "no request of method " << method;
      return {};
    }
    auto d = std::move(*it);
    out.erase(it);
    return d;
  }
  void grant(const std::vector<uint8_t>& request) {
    (void)core.handle(server.grant(request, clock.now()), out);
  }
  // A permission for the (new) peer's IP and a channel to the peer, granted.
  void permit_and_bind(const common::SocketAddress& peer) {
    (void)core.send(peer, common::as_bytes("p"), out);
    grant(take(method::kCreatePermission));
    out.clear();
    (void)core.send(peer, common::as_bytes("b"), out);
    grant(take(method::kChannelBind));
    out.clear();
  }
  // What the client delivers of a datagram from the server.
  std::optional<std::pair<common::SocketAddress, std::string>> deliver(
      std::span<const uint8_t> datagram) {
    const auto got = core.handle(datagram, out);
    if (!got) return std::nullopt;
    return std::pair{got->peer, text(got->payload)};
  }

  // Plays the server for what the client queued: requests are answered by
  // `answer` (and what that makes the client queue is served too); the
  // relay's deliveries to peers go to `reached`.
  void serve(const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& answer,
             std::vector<std::pair<common::SocketAddress, std::string>>* reached = nullptr) {
    for (size_t i = 0; i < out.size(); ++i) {
      const std::vector<uint8_t> d = out[i];
      const auto m = noise::parse_stun_message(d);
      if (m && m->cls == StunClass::Request) {
        (void)core.handle(answer(d), out);
      } else if (auto sent = server.relay(d, clock.now()); sent && reached != nullptr) {
        reached->emplace_back(sent->first, text(sent->second));
      }
    }
    out.clear();
  }
  // Traffic with `peer`, one second at a time for `seconds`: `at_each`
  // first (when given), a datagram each way (the peer's as the server passes
  // it on), the requests answered by `answer`, then a second passes and the
  // host polls. How many datagrams reached the peer, and which reached the
  // client.
  std::pair<size_t, std::set<std::string>> exchange(
      const common::SocketAddress& peer, int seconds,
      const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& answer,
      const std::function<void(int)>& at_each = nullptr) {
    std::vector<std::pair<common::SocketAddress, std::string>> reached_peer;
    std::set<std::string> reached_client;
    for (int second = 0; second < seconds; ++second) {
      if (at_each) at_each(second);
      const std::string tag = std::to_string(second);
      (void)core.send(peer, common::as_bytes(tag), out);
      if (const auto d = server.from_peer(peer, common::as_bytes(tag), clock.now())) {
        if (const auto got = deliver(*d)) reached_client.insert(got->second);
      }
      serve(answer, &reached_peer);
      clock.advance(common::Seconds(1));
      core.poll(out);
      serve(answer, &reached_peer);
    }
    return {reached_peer.size(), reached_client};
  }
  void serve_granting() {
    serve([&](const std::vector<uint8_t>& r) { return server.grant(r, clock.now()); });
  }

  // Lets `span` pass in steps of a second, polling at each as the host does;
  // the server grants the permission renewals (and the refreshes, unless
  // told not to) at once, and everything else stays in `out`.
  void pass(common::Seconds span, bool grant_refreshes = true) {
    for (common::Seconds s{0}; s < span; ++s) {
      clock.advance(common::Seconds(1));
      core.poll(out);
      TurnOutbox kept;
      std::vector<std::vector<uint8_t>> answers;
      for (auto& d : out) {
        if ((grant_refreshes && is_request(d, method::kRefresh)) ||
            is_request(d, method::kCreatePermission)) {
          answers.push_back(server.grant(d, clock.now()));
        } else {
          kept.push_back(std::move(d));
        }
      }
      out = std::move(kept);
      for (const auto& a : answers) (void)core.handle(a, out);
    }
  }
};

class TurnClientCoreTest : public ::testing::Test, public Rig {};

TEST_F(TurnClientCoreTest, ChallengeThenAuthenticatedAllocateSucceeds) {
  core.start_allocate(out);
  const auto first = take_one();
  EXPECT_EQ(noise::parse_stun_message(first)->find(attr::kMessageIntegrity), nullptr);
  (void)core.handle(server.refuse(first, 401), out);
  const auto second = take_one();
  auto parsed = *noise::parse_stun_message(second);
  ASSERT_NE(parsed.find(attr::kMessageIntegrity), nullptr);
  auto key = noise::stun_long_term_key("user", "wendral.net", "pass");
  EXPECT_TRUE(noise::stun_verify_integrity(parsed, key.span()).has_value());
  (void)core.handle(server.success(second), out);
  EXPECT_EQ(core.phase(), TurnClientCore::Phase::Allocated);
  EXPECT_EQ(core.relayed(), kRelayed);
}

// The answers to the authenticated Allocate that a server cannot sign: a
// 401 ends the attempt; each 438 with a NONCE is retried with it (the realm
// stays the challenge's), up to the bound, past which it ends the attempt; a
// 438 without NONCE is nobody's answer.
TEST_F(TurnClientCoreTest, AuthenticationAndNonceOutcomes) {
  struct Answer {
    uint16_t code;
    std::string nonce;  // empty: no NONCE
    bool retried;       // the request goes out again, with this nonce
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // the errors after the first 401, in order
    TurnClientCore::Phase phase;
  };
  const std::vector<Case> cases = {
      {"a 401 to the authenticated request ends the attempt", {{401, "n2", false}},
       TurnClientCore::Phase::Failed},
      {"a stale nonce is retried with the new nonce", {{438, "n2", true}},
       TurnClientCore::Phase::Allocating},
      {"each stale nonce up to the bound takes the newest nonce",
       {{438, "n2", true}, {438, "n3", true}, {438, "n4", true}},
       TurnClientCore::Phase::Allocating},
      {"a stale nonce past the bound ends the attempt",
       {{438, "n2", true}, {438, "n3", true}, {438, "n4", true}, {438, "n5", false}},
       TurnClientCore::Phase::Failed},
      {"a 438 without NONCE is not acted on", {{438, "", false}},
       TurnClientCore::Phase::Allocating},
  };
  static_assert(TurnClientCore::kMaxNonceRetries == 3, "the cases above");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnClientCore fresh{kServer, "user", common::SecretBytes(common::as_bytes("pass")), clock,
                         random};
    out.clear();
    fresh.start_allocate(out);
    auto request = take_one();
    (void)fresh.handle(server.refuse(request, 401), out);
    request = take_one();
    for (const Answer& a : c.answers) {
      (void)fresh.handle(TurnServerModel::error(request, a.code, false, a.nonce), out);
      ASSERT_EQ(out.size(), a.retried ? 1u : 0u) << a.nonce;
      if (!a.retried) continue;
      request = take_one();
      const auto retry = TurnServerModel::parse(request);
      ASSERT_TRUE(retry.find(attr::kNonce) && retry.find(attr::kRealm));
      EXPECT_EQ(text(retry.find(attr::kNonce)->value), a.nonce);
      EXPECT_EQ(text(retry.find(attr::kRealm)->value), TurnServerModel::kRealm);
    }
    EXPECT_EQ(fresh.phase(), c.phase);
    EXPECT_EQ(fresh.failure().find("pass"), std::string::npos);
  }
}

TEST_F(TurnClientCoreTest, RetransmitsWithDoublingIntervalsThenGivesUp) {
  TurnTimings patient;
  patient.allocate_bound = std::chrono::seconds(120);  // only the transmit count ends it
  TurnClientCore core{kServer, "user", common::SecretBytes(common::as_bytes("pass")), clock,
                      random, patient};
  core.start_allocate(out);
  out.clear();
  const std::vector<int> gaps_ms = {500, 1000, 2000, 4000, 8000, 16000};
  for (int gap : gaps_ms) {
    clock.advance(std::chrono::milliseconds(gap - 1));
    core.poll(out);
    EXPECT_TRUE(out.empty()) << gap;
    clock.advance(std::chrono::milliseconds(1));
    core.poll(out);
    EXPECT_EQ(out.size(), 1u) << gap;
    out.clear();
  }
  clock.advance(std::chrono::seconds(32));
  core.poll(out);
  EXPECT_EQ(core.phase(), TurnClientCore::Phase::Failed);
}

TEST_F(TurnClientCoreTest, SendsNeedAPermissionAndA437EndsTheAllocation) {
  allocate();

  auto refused = core.send(kPeer, common::as_bytes("x"), out);
  ASSERT_FALSE(refused.has_value());
  const auto permission = take_one();
  EXPECT_EQ(noise::parse_stun_message(permission)->method, method::kCreatePermission);
  EXPECT_FALSE(core.send(kPeer, common::as_bytes("y"), out).has_value());
  EXPECT_TRUE(out.empty()) << "one permission request at a time";
  // What was sent meanwhile goes out, in order, once the permission is there.
  (void)core.handle(server.success(permission), out);
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto waited = *noise::parse_stun_message(out[i]);
    EXPECT_EQ(waited.method, method::kSend);
    ASSERT_NE(waited.find(attr::kData), nullptr);
    const auto& data = waited.find(attr::kData)->value;
    EXPECT_EQ(std::string(data.begin(), data.end()), i == 0 ? "x" : "y");
  }
  out.clear();
  // Once permitted, a send also asks for a channel (before the indication).
  ASSERT_TRUE(core.send(kPeer, common::as_bytes("x"), out).has_value());
  ASSERT_EQ(out.size(), 2u);
  const auto bind = out[0];
  EXPECT_EQ(noise::parse_stun_message(bind)->method, method::kChannelBind);
  const auto indication = *noise::parse_stun_message(out[1]);
  EXPECT_EQ(indication.method, method::kSend);
  EXPECT_EQ(indication.cls, StunClass::Indication);
  out.clear();
  (void)core.handle(server.success(bind), out);
  EXPECT_TRUE(out.empty());

  // The permission is renewed before the server's 300 s run out (the
  // channel's binding lasts longer).
  clock.advance(std::chrono::seconds(241));
  core.poll(out);
  ASSERT_EQ(out.size(), 1u);
  const auto renewal = take_one();
  (void)core.handle(server.refuse(renewal, 437), out);
  auto after = core.send(kPeer, common::as_bytes("x"), out);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "437: Allocation Mismatch");
}

// Once a peer's IP is permitted, its address gets a channel: from the
// binding on, datagrams both ways travel as ChannelData (4 bytes of header,
// so a full-size tunnel datagram still fits a 1500-byte path whole). The
// binding is renewed before the server's 600 s; a refused one leaves the
// peer on indications until it is asked for again a channel period later.
TEST_F(TurnClientCoreTest, ChannelsCarryDatagramsOnceBoundAndFallBackWhenRefused) {
  allocate();
  EXPECT_FALSE(core.send(kPeer, common::as_bytes("first"), out).has_value());
  (void)core.handle(server.success(take_one()), out);  // the permission; "first" goes out
  out.clear();

  const std::vector<uint8_t> full(1452, 0xA5);  // a tunnel datagram at MTU 1420
  ASSERT_TRUE(core.send(kPeer, full, out).has_value());
  ASSERT_EQ(out.size(), 2u);
  const auto bind = out[0];
  const auto m = *noise::parse_stun_message(bind);
  EXPECT_EQ(m.method, method::kChannelBind);
  ASSERT_NE(m.find(attr::kChannelNumber), nullptr);
  EXPECT_EQ(m.find(attr::kChannelNumber)->value, (std::vector<uint8_t>{0x40, 0x00, 0, 0}));
  ASSERT_NE(m.find(attr::kXorPeerAddress), nullptr);
  EXPECT_EQ(*noise::decode_stun_xor_address(m.find(attr::kXorPeerAddress)->value,
                                            m.transaction_id),
            kPeer);
  EXPECT_NE(m.find(attr::kMessageIntegrity), nullptr);
  EXPECT_EQ(out[1].size(), full.size() + 36) << "a Send indication until the binding";
  out.clear();
  ASSERT_TRUE(core.send(kPeer, common::as_bytes("b"), out).has_value());
  EXPECT_EQ(noise::parse_stun_message(take_one())->method, method::kSend)
      << "one binding on its way at a time";

  (void)core.handle(server.success(bind), out);
  ASSERT_TRUE(core.send(kPeer, full, out).has_value());
  const auto data = take_one();
  ASSERT_EQ(data.size(), full.size() + 4);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4),
            (std::vector<uint8_t>{0x40, 0x00, 0x05, 0xAC}));
  EXPECT_TRUE(std::equal(full.begin(), full.end(), data.begin() + 4));

  // Another port of the same IP: a channel of its own, under the same permission.
  const common::SocketAddress same_ip{kPeer.ip(), 4001};
  ASSERT_TRUE(core.send(same_ip, common::as_bytes("p"), out).has_value());
  ASSERT_EQ(out.size(), 2u);
  const auto other_bind = out[0];
  EXPECT_EQ(noise::parse_stun_message(other_bind)->find(attr::kChannelNumber)->value,
            (std::vector<uint8_t>{0x40, 0x01, 0, 0}));
  out.clear();
  (void)core.handle(server.success(other_bind), out);

  // ChannelData from the server: the number names the peer; padding after
  // the length is ignored; an empty one, a length beyond the datagram, a
  // number never given out or a datagram shorter than the header carries
  // nothing.
  struct Case {
    std::vector<uint8_t> datagram;
    std::optional<std::string> payload;
  };
  const std::vector<Case> cases = {
      {{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'}, "abc"},
      {{0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0}, "abc"},
      {{0x40, 0x00, 0x00, 0x00}, std::nullopt},
      {{0x40, 0x00, 0x00, 0x04, 'a', 'b', 'c'}, std::nullopt},
      {{0x40, 0x07, 0x00, 0x01, 'a'}, std::nullopt},
      {{0x40, 0x00, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = core.handle(c.datagram, out);
    ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.datagram.size();
    if (!got) continue;
    EXPECT_EQ(got->peer, kPeer);
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), *c.payload);
  }
  EXPECT_TRUE(out.empty());

  // Both bindings are renewed before the 600 s run out; ChannelData goes on
  // meanwhile.
  pass(std::chrono::seconds(480));
  std::vector<uint8_t> renewal;
  uint32_t renewals = 0;
  for (const auto& d : out) {
    const auto r = noise::parse_stun_message(d);
    if (!r || r->method != method::kChannelBind) continue;
    ++renewals;
    if (r->find(attr::kChannelNumber)->value == std::vector<uint8_t>{0x40, 0x00, 0, 0}) {
      renewal = d;
    }
  }
  EXPECT_EQ(renewals, 2u);
  ASSERT_FALSE(renewal.empty());
  out.clear();
  ASSERT_TRUE(core.send(kPeer, common::as_bytes("c"), out).has_value());
  EXPECT_EQ(take_one()[0], 0x40);
  // Refused: back to indications, and no new request for a channel period.
  (void)core.handle(server.refuse(renewal, 403), out);
  ASSERT_TRUE(core.send(kPeer, common::as_bytes("d"), out).has_value());
  EXPECT_EQ(noise::parse_stun_message(take_one())->method, method::kSend);
  pass(std::chrono::seconds(481));
  out.clear();
  ASSERT_TRUE(core.send(kPeer, common::as_bytes("e"), out).has_value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(noise::parse_stun_message(out[0])->method, method::kChannelBind);
}

// Sends to a peer without a permission wait, at most kMaxWaiting of them; a
// permission that is refused or never answered drops them.
TEST_F(TurnClientCoreTest, SendsWaitingForAPermissionAreBoundedAndDroppedWithIt) {
  allocate();

  const common::SocketAddress other{common::IpAddress::v4({10, 0, 0, 8}), 4000};
  for (size_t i = 0; i < TurnClientCore::kMaxWaiting + 3; ++i) {
    EXPECT_FALSE(core.send(kPeer, common::as_bytes("p"), out).has_value());
    EXPECT_FALSE(core.send(other, common::as_bytes("o"), out).has_value());
  }
  ASSERT_EQ(out.size(), 2u);  // the two permission requests
  const auto to_peer = out[0];
  out.clear();
  (void)core.handle(server.refuse(to_peer, 403), out);  // refused: what waited is gone
  EXPECT_TRUE(out.empty());

  // The other one is never answered: after the retransmissions it is given up.
  clock.advance(std::chrono::seconds(120));
  for (int i = 0; i < 10; ++i) {
    core.poll(out);
    clock.advance(std::chrono::seconds(20));
  }
  out.clear();
  // A new permission for it then carries only what was sent after.
  EXPECT_FALSE(core.send(other, common::as_bytes("new"), out).has_value());
  const auto again = take_one();
  (void)core.handle(server.success(again), out);
  ASSERT_EQ(out.size(), 1u);
  const auto carried = noise::parse_stun_message(out[0])->find(attr::kData)->value;
  EXPECT_EQ(std::string(carried.begin(), carried.end()), "new");
  out.clear();

  // And the bound: a peer's permission granted after many sends releases kMaxWaiting.
  const common::SocketAddress third{common::IpAddress::v4({10, 0, 0, 9}), 4000};
  for (size_t i = 0; i < TurnClientCore::kMaxWaiting + 3; ++i) {
    (void)core.send(third, common::as_bytes("t"), out);
  }
  const auto third_permission = take_one();
  (void)core.handle(server.success(third_permission), out);
  EXPECT_EQ(out.size(), TurnClientCore::kMaxWaiting);
}

// The server's answers a client must not act on, and the peer datagrams it
// must not deliver, one row each; every row starts from a client whose
// allocation, permission for kPeer's IP and channel 0x4000 to kPeer the
// server granted, except the rows that start their own allocation.
TEST(TurnClientCore, HostileAndOddServerAnswersAreNotActedOn) {
  const common::SocketAddress same_ip{kPeer.ip(), 4001};
  const common::SocketAddress other{common::IpAddress::v4({10, 0, 0, 8}), 4000};
  const common::SocketAddress stranger{common::IpAddress::v4({10, 0, 0, 99}), 4000};
  // The allocation's first refresh (at 3/4 of 600 s), on its way.
  const auto refresh_due = [](Rig& r) {
    r.pass(common::Seconds(450), false);
    return r.take(method::kRefresh);
  };
  const auto unsigned_to_refresh = [&](uint16_t code) {
    return [&, code](Rig& r) {
      const auto refresh = refresh_due(r);
      (void)r.core.handle(TurnServerModel::error(refresh, code, false), r.out);
      EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated);
      r.grant(refresh);  // the server's own answer still counts
      EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated);
      EXPECT_TRUE(r.core.send(kPeer, common::as_bytes("x"), r.out).has_value());
    };
  };
  const auto forged_refusal_of_permission = [&](bool sign_with_another_key) {
    return [&, sign_with_another_key](Rig& r) {
      EXPECT_FALSE(r.core.send(other, common::as_bytes("waits"), r.out).has_value());
      const auto permission = r.take(method::kCreatePermission);
      (void)r.core.handle(TurnServerModel::error(permission, 403, sign_with_another_key, "n1",
                                                 "evil"),
                          r.out);
      r.grant(permission);
      ASSERT_EQ(r.out.size(), 1u) << "what waited goes out with the real grant";
      const auto relayed = r.server.relay(r.out[0], r.clock.now());
      ASSERT_TRUE(relayed);
      EXPECT_EQ(text(relayed->second), "waits");
    };
  };
  const auto channel_data = [](uint16_t number, std::string_view payload) {
    common::ByteWriter w(4 + payload.size());
    w.u16_be(number);
    w.u16_be(static_cast<uint16_t>(payload.size()));
    w.bytes(common::as_bytes(payload));
    return w.take();
  };
  struct Row {
    std::string name;
    bool ready = true;  // allocated, permitted and bound first
    std::function<void(Rig&)> act;
  };
  std::vector<Row> rows = {
      {"an unsigned 500 to the Refresh", true, unsigned_to_refresh(500)},
      {"an unsigned 437 to the Refresh", true, unsigned_to_refresh(437)},
      {"an unsigned 401 to the Refresh", true, unsigned_to_refresh(401)},
      {"a second 438 to the same Refresh", true,
       [&](Rig& r) {
         const auto refresh = refresh_due(r);
         (void)r.core.handle(TurnServerModel::error(refresh, 438, false, "n2"), r.out);
         const auto retry = r.take(method::kRefresh);
         (void)r.core.handle(TurnServerModel::error(retry, 438, false, "n3"), r.out);
         EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated);
         r.grant(retry);
         EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated);
       }},
      {"a 438 naming another realm", true,
       [&](Rig& r) {
         const auto refresh = refresh_due(r);
         (void)r.core.handle(TurnServerModel::error(refresh, 438, false, "n2", "evil"), r.out);
         const auto retry = TurnServerModel::parse(r.take(method::kRefresh));
         ASSERT_TRUE(retry.find(attr::kRealm) && retry.find(attr::kNonce));
         EXPECT_EQ(text(retry.find(attr::kRealm)->value), "wendral.net");
         EXPECT_EQ(text(retry.find(attr::kNonce)->value), "n2");
         EXPECT_TRUE(noise::stun_verify_integrity(retry, TurnServerModel::key().span()));
       }},
      {"an unsigned 403 to a ChannelBind", true,
       [&](Rig& r) {
         ASSERT_TRUE(r.core.send(same_ip, common::as_bytes("x"), r.out).has_value());
         const auto bind = r.take(method::kChannelBind);
         (void)r.core.handle(TurnServerModel::error(bind, 403, false), r.out);
         r.grant(bind);
         r.out.clear();
         ASSERT_TRUE(r.core.send(same_ip, common::as_bytes("y"), r.out).has_value());
         EXPECT_EQ(r.out.back()[0], 0x40) << "ChannelData on the binding the server made";
       }},
      {"an unsigned 403 to a CreatePermission", true, forged_refusal_of_permission(false)},
      {"a 403 signed with another realm's key", true, forged_refusal_of_permission(true)},
      {"a success to the unauthenticated Allocate", false,
       [&](Rig& r) {
         r.core.start_allocate(r.out);
         const auto first = r.take_one();
         const TurnServerModel liar{{common::IpAddress::v4({203, 0, 113, 5}), 1}};
         (void)r.core.handle(liar.success(first, 600, false), r.out);
         EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocating);
         (void)r.core.handle(r.server.refuse(first, 401), r.out);
         (void)r.core.handle(r.server.success(r.take_one()), r.out);
         EXPECT_EQ(r.core.relayed(), kRelayed);
       }},
      {"a ChannelBind success carrying a CreatePermission's id", true,
       [&](Rig& r) {
         EXPECT_FALSE(r.core.send(other, common::as_bytes("w"), r.out).has_value());
         const auto permission = r.take(method::kCreatePermission);
         (void)r.core.handle(r.server.success(permission, 600, true, method::kChannelBind),
                             r.out);
         EXPECT_TRUE(r.out.empty()) << "nothing released";
         EXPECT_FALSE(r.core.send(other, common::as_bytes("w"), r.out).has_value());
       }},
      {"a CreatePermission success carrying a ChannelBind's id", true,
       [&](Rig& r) {
         ASSERT_TRUE(r.core.send(same_ip, common::as_bytes("x"), r.out).has_value());
         const auto bind = r.take(method::kChannelBind);
         r.out.clear();
         (void)r.core.handle(r.server.success(bind, 600, true, method::kCreatePermission),
                             r.out);
         ASSERT_TRUE(r.core.send(same_ip, common::as_bytes("y"), r.out).has_value());
         EXPECT_EQ(TurnServerModel::parse(r.out.back()).method, method::kSend);
       }},
      {"ChannelData on a number whose binding is on its way", true,
       [&](Rig& r) {
         ASSERT_TRUE(r.core.send(same_ip, common::as_bytes("x"), r.out).has_value());
         EXPECT_FALSE(r.deliver(channel_data(0x4001, "x")));
       }},
      {"ChannelData on a number whose binding was refused", true,
       [&](Rig& r) {
         ASSERT_TRUE(r.core.send(same_ip, common::as_bytes("x"), r.out).has_value());
         (void)r.core.handle(r.server.refuse(r.take(method::kChannelBind), 403), r.out);
         EXPECT_FALSE(r.deliver(channel_data(0x4001, "x")));
       }},
      {"a Data indication from an IP without a permission", true,
       [&](Rig& r) {
         EXPECT_FALSE(r.deliver(TurnServerModel::data_indication(stranger, common::as_bytes("x"))));
       }},
      {"an empty ChannelData on a bound number", true,
       [&](Rig& r) { EXPECT_FALSE(r.deliver(channel_data(0x4000, ""))); }},
      {"an empty Data indication from a permitted IP", true,
       [&](Rig& r) { EXPECT_FALSE(r.deliver(TurnServerModel::data_indication(kPeer, {}))); }},
      {"LIFETIME 0 in a Refresh success", true,
       [&](Rig& r) {
         const auto refresh = refresh_due(r);
         (void)r.core.handle(r.server.success(refresh, 0), r.out);
         uint32_t refreshes = 0;
         for (int i = 0; i < 200; ++i) {  // ten seconds of the host's 50 ms ticks
           r.clock.advance(common::Millis(50));
           r.core.poll(r.out);
           for (const auto& d : r.out) refreshes += is_request(d, method::kRefresh) ? 1 : 0;
           r.out.clear();
         }
         EXPECT_EQ(refreshes, 0u);
         EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Failed);
         EXPECT_EQ(r.core.failure(), "refresh refused: lifetime 0 s");
       }},
      {"LIFETIME 5 in the Allocate success", false,
       [&](Rig& r) {
         r.core.start_allocate(r.out);
         (void)r.core.handle(r.server.refuse(r.take_one(), 401), r.out);
         (void)r.core.handle(r.server.success(r.take_one(), 5), r.out);
         EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Failed);
       }},
      {"a scoped IPv6 peer, by ChannelData and by Data indication", false,
       [&](Rig& r) {
         r.allocate();
         const auto link_local = *common::IpAddress::parse("fe80::1");
         const common::SocketAddress scoped{link_local, 4000, 0, 2};
         const common::SocketAddress plain{link_local, 4000};
         r.permit_and_bind(scoped);
         const auto from_peer = r.server.from_peer(plain, common::as_bytes("a"), r.clock.now());
         ASSERT_TRUE(from_peer);
         const auto by_channel = r.deliver(*from_peer);
         const auto by_indication =
             r.deliver(TurnServerModel::data_indication(plain, common::as_bytes("b")));
         ASSERT_TRUE(by_channel && by_indication);
         EXPECT_EQ(by_channel->first, plain);
         EXPECT_EQ(by_indication->first, plain);
       }},
  };
  // A stale-nonce answer to a renewal costs it at most a round trip: never
  // the allocation (Refresh), the permission or the channel.
  struct Renewal {
    const char* name;
    uint16_t method;
  };
  const Renewal renewals[] = {{"the Refresh", method::kRefresh},
                              {"a permission renewal", method::kCreatePermission},
                              {"a channel renewal", method::kChannelBind}};
  // The renewal's first transmission: the Refresh at 450 s, the permission's
  // at 240 s, the channel's at 480 s (the other renewals granted before).
  const auto renewal_due = [](Rig& r, uint16_t m) {
    if (m == method::kCreatePermission) {
      r.clock.advance(common::Seconds(241));
      r.core.poll(r.out);
    } else {
      // The Refresh is left unanswered when it is the one looked for.
      r.pass(common::Seconds(m == method::kRefresh ? 450 : 480), m != method::kRefresh);
    }
    return r.take(m);
  };
  const auto nonce_of = [](const std::vector<uint8_t>& request) {
    const auto m = TurnServerModel::parse(request);
    const auto* nonce = m.find(attr::kNonce);
    return nonce != nullptr ? text(nonce->value) : std::string("(none)");
  };
  const auto asked_again = [](Rig& r, uint16_t m) {
    return std::any_of(r.out.begin(), r.out.end(), [m](const auto& d) { return is_request(d, m); });
  };
  // The renewal is settled and nothing was lost: for 20 s nothing of its
  // method goes out (no retransmission, no new request), and the peer's
  // sends still go as ChannelData.
  const auto still_served = [](Rig& r, uint16_t m) {
    EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated) << r.core.failure();
    uint32_t again = 0;
    for (int i = 0; i < 20; ++i) {
      r.clock.advance(common::Seconds(1));
      r.core.poll(r.out);
      for (const auto& d : r.out) again += is_request(d, m) ? 1 : 0;
      r.out.clear();
    }
    EXPECT_EQ(again, 0u);
    ASSERT_TRUE(r.core.send(kPeer, common::as_bytes("x"), r.out).has_value());
    EXPECT_EQ(r.out.back()[0], 0x40) << "ChannelData";
  };
  // A 438 the client must not act on: no retry goes out, and the server's
  // own answer then settles the renewal.
  const auto ignored_438 = [=](uint16_t m, std::string nonce) {
    return [=](Rig& r) {
      const auto request = renewal_due(r, m);
      (void)r.core.handle(TurnServerModel::error(request, 438, false, nonce), r.out);
      EXPECT_FALSE(asked_again(r, m));
      r.grant(request);
      still_served(r, m);
    };
  };
  // The renewal due, answered first by a forged 438 with a fresh NONCE: the
  // renewal and its retry, which carries the forged nonce.
  const auto forged = [=](Rig& r, uint16_t m) {
    auto request = renewal_due(r, m);
    (void)r.core.handle(TurnServerModel::error(request, 438, false, "forged"), r.out);
    auto retry = r.take(m);
    EXPECT_EQ(nonce_of(retry), "forged");
    return std::pair{std::move(request), std::move(retry)};
  };
  for (const Renewal& renewal : renewals) {
    const uint16_t m = renewal.method;
    rows.push_back({fmt::format("an unsigned 438 without NONCE to {}", renewal.name), true,
                    ignored_438(m, "")});
    for (const size_t length : {TurnClientCore::kMaxNonceBytes + 1, size_t{65000}}) {
      rows.push_back({fmt::format("a 438 with a NONCE of {} bytes to {}", length, renewal.name),
                      true, ignored_438(m, std::string(length, 'n'))});
    }
    rows.push_back({fmt::format("a forged 438 with a fresh NONCE to {}, then the server's own",
                                renewal.name),
                    true, [=](Rig& r) {
                      const auto [request, poisoned] = forged(r, m);
                      // The server does not know that nonce: its unsigned 438
                      // gives its own.
                      (void)r.core.handle(r.server.grant(poisoned, r.clock.now()), r.out);
                      const auto retry = r.take(m);
                      EXPECT_EQ(nonce_of(retry), "n1");
                      r.grant(retry);
                      still_served(r, m);
                    }});
    rows.push_back({fmt::format("the server's answer to {} that a forged 438 replaced",
                                renewal.name),
                    true, [=](Rig& r) {
                      const auto [request, poisoned] = forged(r, m);
                      r.grant(request);
                      (void)r.core.handle(r.server.grant(poisoned, r.clock.now()), r.out);
                      EXPECT_FALSE(asked_again(r, m));
                      still_served(r, m);
                    }});
    rows.push_back({fmt::format("438s past the retry bound to {}", renewal.name), true,
                    [=](Rig& r) {
                      auto [request, newest] = forged(r, m);
                      for (uint32_t i = 2; i <= TurnClientCore::kMaxNonceRetries; ++i) {
                        const std::string nonce = "f" + std::to_string(i);
                        (void)r.core.handle(TurnServerModel::error(newest, 438, false, nonce),
                                            r.out);
                        newest = r.take(m);
                        EXPECT_EQ(nonce_of(newest), nonce);
                      }
                      (void)r.core.handle(TurnServerModel::error(newest, 438, false, "f9"), r.out);
                      EXPECT_FALSE(asked_again(r, m));
                      r.grant(request);  // the first transaction's answer still counts
                      still_served(r, m);
                    }});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    if (row.ready) {
      r.allocate();
      r.permit_and_bind(kPeer);
    }
    row.act(r);
  }
}

// The server's own nonce rotation under traffic: every renewal it finds
// stale is answered with an unsigned 438 and the new nonce, and goes through
// with it; no datagram either way is lost.
TEST(TurnClientCore, TheServersOwnNonceRotationCostsNothing) {
  Rig r;
  r.allocate();
  uint32_t stale = 0;
  const auto answer = [&](const std::vector<uint8_t>& request) {
    auto reply = r.server.grant(request, r.clock.now());
    const auto m = TurnServerModel::parse(reply);
    if (m.cls == StunClass::ErrorResponse) ++stale;
    return reply;
  };
  constexpr int kSeconds = 1200;
  const auto [reached_peer, reached_client] = r.exchange(kPeer, kSeconds, answer, [&](int second) {
    if (second % 100 == 50) r.server.rotate_nonce("rotated" + std::to_string(second));
  });
  EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated);
  EXPECT_GE(stale, 4u) << "renewals met a rotated nonce";
  EXPECT_EQ(reached_peer, size_t{kSeconds});
  // The peer's first datagram comes before the server granted anything.
  EXPECT_EQ(reached_client.size(), size_t{kSeconds - 1});
}

// A peer the server refuses from its first CreatePermission (coturn's
// denied-peer-ip: a signed 403), under 100 sends a second. Every send fails
// at once and waits for nothing; the server is asked again no sooner than the
// permission retry, twice as late after each refusal in a row, up to the
// permission period; once it grants, the sends go. An unsigned 403 (not
// believed) and no answer at all leave each request to its retransmissions,
// and the next send asks again, as they always did.
TEST(TurnClientCore, APeerTheServerRefusesIsAskedForAgainOnlyOnItsOwnTimer) {
  enum class Answer : uint8_t { Signed403, Unsigned403, None };
  struct Case {
    const char* name;
    Answer answer;
    int seconds;
    std::vector<int64_t> asked_ms;  // CreatePermission transmissions
  };
  // Requests' transmissions 0.5, 1, 2, 4, 8, 16 s apart, given up 32 s
  // after the last.
  const std::vector<int64_t> unanswered = {0,     500,   1500,  3500,  7500,  15500, 31500,
                                           63500, 64000, 65000, 67000, 71000, 79000, 95000};
  const std::vector<Case> cases = {
      {"a signed 403", Answer::Signed403, 1200,
       // 15, 30, 60, 120 s, then the 240 s permission period; granted from
       // 1000 s on.
       {0, 15000, 45000, 105000, 225000, 465000, 705000, 945000, 1185000}},
      {"an unsigned 403", Answer::Unsigned403, 120, unanswered},
      {"no answer", Answer::None, 120, unanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.allocate();
    const common::MonoTime start = r.clock.now();
    bool refusing = true;
    std::vector<int64_t> asked_ms;
    uint32_t reached = 0;
    uint32_t failed_sends = 0;
    // Requests are answered (the permissions as the case says, the rest
    // granted), what the client sends to the peer is relayed.
    const auto answer_all = [&] {
      for (size_t i = 0; i < r.out.size(); ++i) {
        const std::vector<uint8_t> d = r.out[i];
        const auto m = noise::parse_stun_message(d);
        if (!m || m->cls != StunClass::Request) {
          reached += r.server.relay(d, r.clock.now()) ? 1 : 0;
          continue;
        }
        const bool permission = m->method == method::kCreatePermission;
        if (permission) {
          asked_ms.push_back(
              std::chrono::duration_cast<common::Millis>(r.clock.now() - start).count());
        }
        if (!permission || !refusing) {
          (void)r.core.handle(r.server.grant(d, r.clock.now()), r.out);
        } else if (c.answer == Answer::Signed403) {
          (void)r.core.handle(TurnServerModel::refuse(d, 403), r.out);
        } else if (c.answer == Answer::Unsigned403) {
          (void)r.core.handle(TurnServerModel::error(d, 403, false), r.out);
        }
      }
      r.out.clear();
    };
    for (int64_t tick = 0; tick < int64_t{c.seconds} * 100; ++tick) {
      if (c.answer == Answer::Signed403 && tick == 100000) refusing = false;
      const auto sent = r.core.send(kPeer, common::as_bytes("x"), r.out);
      if (!sent) ++failed_sends;
      if (refusing) {
        EXPECT_FALSE(sent.has_value());
        EXPECT_LE(r.core.footprint().waiting_bytes, TurnClientCore::kMaxWaiting * 64);
      }
      answer_all();
      r.clock.advance(common::Millis(10));
      r.core.poll(r.out);
      answer_all();
    }
    EXPECT_EQ(asked_ms, c.asked_ms);
    if (c.answer == Answer::Signed403) {
      EXPECT_GE(failed_sends, 118500u);
      EXPECT_GT(reached, 1000u) << "sent once the server granted";
    }
    EXPECT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated);
  }
}

// The Refresh goes out at three quarters of the granted lifetime, or after
// the configured period when that is shorter: never after the allocation
// would have lapsed, and without overflow for any period.
TEST(TurnClientCore, TheRefreshComesBeforeTheGrantedLifetimeRunsOutWhateverThePeriod) {
  struct Case {
    const char* name;
    common::Millis period;
    uint32_t lifetime_s;
    common::Millis due;
  };
  const std::vector<Case> cases = {
      {"the default", common::Millis(0), 600, common::Seconds(450)},
      {"a shorter period", common::Seconds(100), 600, common::Seconds(100)},
      {"a day against 600 s", std::chrono::hours(24), 600, common::Seconds(450)},
      {"a day against an hour", std::chrono::hours(24), 3600, common::Seconds(2700)},
      {"near the end of the type", common::Millis(INT64_MAX / 1000), 600, common::Seconds(450)},
      {"the largest", common::Millis::max(), 600, common::Seconds(450)},
      {"negative", common::Millis(-1), 600, common::Seconds(450)},
      {"the longest lifetime", common::Millis::max(), UINT32_MAX,
       common::Millis(int64_t{UINT32_MAX} * 750)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnTimings timings;
    timings.refresh_period = c.period;
    Rig r(timings);
    r.allocate(c.lifetime_s);
    ASSERT_EQ(r.core.phase(), TurnClientCore::Phase::Allocated);
    r.clock.advance(c.due - common::Millis(1));
    r.core.poll(r.out);
    EXPECT_TRUE(r.out.empty());
    r.clock.advance(common::Millis(1));
    r.core.poll(r.out);
    EXPECT_EQ(r.out.size(), 1u);
    EXPECT_TRUE(!r.out.empty() && is_request(r.out[0], method::kRefresh));
  }
}

// The server keeps a permission for 300 s from its last grant (a binding's
// grant counts too) and refuses the first renewal. The client asks again on
// the permission's own timer, before the grant runs out, and not only with
// the channel's renewal at 480 s: nothing is lost either way, whatever the
// refusal.
TEST(TurnClientCore, ARefusedPermissionRenewalIsAskedForAgainBeforeTheGrantRunsOut) {
  for (const uint16_t code : {403, 508, 500}) {
    SCOPED_TRACE(code);
    Rig r;
    r.allocate();
    uint32_t permission_requests = 0;
    const auto answer = [&](const std::vector<uint8_t>& request) {
      if (is_request(request, method::kCreatePermission) && ++permission_requests == 2) {
        return TurnServerModel::refuse(request, code);  // the first renewal
      }
      return r.server.grant(request, r.clock.now());
    };
    constexpr int kSeconds = 1200;
    const auto [reached_peer, reached_client] = r.exchange(kPeer, kSeconds, answer);
    EXPECT_GE(permission_requests, 3u);
    EXPECT_EQ(reached_peer, size_t{kSeconds}) << "every send, the first ones after waiting";
    // The peer's first datagram comes before the server granted anything.
    EXPECT_EQ(reached_client.size(), size_t{kSeconds - 1});
  }
}

// A peer with nothing either way for the idle time loses its permission and
// channel at their next renewal; ChannelData on its number then carries
// nothing. Back within its number's rest, it gets that number again.
TEST_F(TurnClientCoreTest, PeersUnusedForAWhileAreLetGo) {
  allocate();
  const common::SocketAddress busy = kPeer;
  const common::SocketAddress quiet{common::IpAddress::v4({10, 0, 0, 8}), 4000};
  permit_and_bind(busy);   // 0x4000
  permit_and_bind(quiet);  // 0x4001
  const common::MonoTime start = clock.now();
  common::MonoTime last_for_quiet = start;
  common::MonoTime last_for_busy = start;
  for (int second = 1; second <= 1100; ++second) {
    if (second % 10 == 0) (void)core.send(busy, common::as_bytes("x"), out);
    clock.advance(common::Seconds(1));
    core.poll(out);
    serve([&](const std::vector<uint8_t>& request) {
      const auto m = TurnServerModel::parse(request);
      const auto* peer = m.find(attr::kXorPeerAddress);
      if (peer != nullptr) {
        const auto ip = noise::decode_stun_xor_address(peer->value, m.transaction_id)->ip();
        (ip == quiet.ip() ? last_for_quiet : last_for_busy) = clock.now();
      }
      return server.grant(request, clock.now());
    });
  }
  // Renewed at 240 and 480 s (used within the idle time), let go after.
  EXPECT_EQ(last_for_quiet - start, common::Seconds(480));
  EXPECT_EQ(last_for_busy - start, common::Seconds(960));
  EXPECT_EQ(core.footprint().permissions, 1u);
  EXPECT_EQ(core.footprint().channels, 2u) << "the busy one's and the quiet one's, resting";
  std::vector<uint8_t> late{0x40, 0x01, 0x00, 0x01, 'z'};
  EXPECT_FALSE(deliver(late));
  EXPECT_FALSE(deliver(TurnServerModel::data_indication(quiet, common::as_bytes("z"))));

  (void)core.send(quiet, common::as_bytes("back"), out);
  grant(take(method::kCreatePermission));
  out.clear();
  (void)core.send(quiet, common::as_bytes("back"), out);
  const auto bind = TurnServerModel::parse(take(method::kChannelBind));
  ASSERT_NE(bind.find(attr::kChannelNumber), nullptr);
  EXPECT_EQ(bind.find(attr::kChannelNumber)->value, (std::vector<uint8_t>{0x40, 0x01, 0, 0}));
}

// With every number given out, a new peer stays on indications until a
// number that was let go has rested for 5 minutes past the end of its
// binding on the server; then it gets that number, which the server takes.
TEST_F(TurnClientCoreTest, AReleasedChannelNumberGoesToAnotherPeerOnlyAfterItRested) {
  allocate();
  const auto ip = common::IpAddress::v4({10, 0, 1, 1});
  (void)core.send({ip, 1}, common::as_bytes("p"), out);
  grant(take(method::kCreatePermission));
  out.clear();
  for (uint32_t port = 1; port <= 0x1000; ++port) {
    ASSERT_TRUE(core.send({ip, static_cast<uint16_t>(port)}, common::as_bytes("b"), out)
                    .has_value());
  }
  serve_granting();
  EXPECT_EQ(core.footprint().channels, 0x1000u);

  const common::SocketAddress late{common::IpAddress::v4({10, 0, 2, 2}), 7};
  const auto send_late = [&] {
    (void)core.send(late, common::as_bytes("late"), out);
    const bool asked = std::any_of(out.begin(), out.end(), [](const auto& d) {
      return is_request(d, method::kChannelBind);
    });
    serve_granting();
    return asked;
  };
  const common::MonoTime start = clock.now();
  // The 4,096 are renewed at 480 s and let go at 960 s, their bindings on
  // the server ending at 1080 s; free from 1380 s.
  while (clock.now() - start < common::Seconds(1379)) {
    EXPECT_FALSE(send_late()) << (clock.now() - start).count();
    clock.advance(common::Seconds(1));
    core.poll(out);
    serve_granting();
  }
  EXPECT_EQ(core.footprint().channels, 0x1000u);
  clock.advance(common::Seconds(2));
  core.poll(out);
  serve_granting();
  EXPECT_TRUE(send_late());
  EXPECT_EQ(server.forbidden_binds, 0u);
  std::vector<std::pair<common::SocketAddress, std::string>> reached;
  ASSERT_TRUE(core.send(late, common::as_bytes("on its channel"), out).has_value());
  EXPECT_EQ(out.back()[0], 0x40);
  serve([&](const std::vector<uint8_t>& r) { return server.grant(r, clock.now()); }, &reached);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].first, late);
  EXPECT_EQ(core.footprint().channels, 0x1000u);
}

// Peer IPs are bounded: past kMaxPermissions a send to a new one fails and
// asks for nothing; waiting sends are bounded in bytes; unanswered
// permissions are let go with what waited.
TEST_F(TurnClientCoreTest, PeersAndWaitingSendsAreBounded) {
  allocate();
  const std::vector<uint8_t> payload(1000, 0x11);
  for (uint32_t i = 0; i < TurnClientCore::kMaxPermissions + 5; ++i) {
    EXPECT_FALSE(
        core.send({common::IpAddress::v4(0x0A000000u + i), 4000}, payload, out).has_value());
  }
  EXPECT_EQ(out.size(), TurnClientCore::kMaxPermissions);
  EXPECT_EQ(core.footprint().permissions, TurnClientCore::kMaxPermissions);
  EXPECT_LE(core.footprint().waiting_bytes, TurnClientCore::kMaxWaitingBytes);
  EXPECT_GT(core.footprint().waiting_bytes, TurnClientCore::kMaxWaitingBytes - 2 * 1100);
  out.clear();
  for (int i = 0; i < 70; ++i) {
    clock.advance(common::Seconds(1));
    core.poll(out);
    out.clear();
  }
  EXPECT_EQ(core.footprint().permissions, 0u);
  EXPECT_EQ(core.footprint().waiting_bytes, 0u);
  EXPECT_EQ(core.footprint().requests, 0u);
}

}  // namespace
}  // namespace turn_client_test
}  // namespace glenwick::device
