// The device's STUN bookkeeping and its vote on the public address.

#include "pq_glenwick/src/device/stun_vote.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::device {
namespace {

using common::IpAddress;
using common::SocketAddress;

// The parse result is dereferenced unchecked, here and in ip(), so the text has to be a
// well-formed literal.
SocketAddress addr(const std::string& text) { return *SocketAddress::parse(text); }
IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

// STUN servers A..D; not on port 3478, so the keep-alive port is visibly the
// STUN port and not the server's.
const std::vector<SocketAddress> kServers = {addr("203.0.113.1:19302"), addr("203.0.113.2:19302"),
                                             addr("203.0.113.3:19302"),
                                             addr("203.0.113.4:19302")};

// A relayed transport that only counts what it is asked to send.
class FakeRelay final : public UDPSocket {
 public:
  // StaleNonceOverRelayIsNotResent turns on this kind: the direct socket handed to the same call
  // does get a re-send.
  Kind kind() const override { return Kind::Relayed; }
  uint8_t family() const override { return 0; }
  // Reports the whole datagram as sent, so a count of zero in a test means that no send was
  // attempted, not that one failed.
  uint32_t send_to(std::span<const uint8_t> datagram, const SocketAddress&) override {
    ++sends;
    return static_cast<uint32_t>(datagram.size());
  }
  // Fails at once instead of waiting, as no datagram can arrive here.
  common::Result<Received, DeviceError> recv_from(std::span<uint8_t>) override {
    return common::fail(DeviceError::udp_read(0));
  }
  void stop() override {}
  int sends = 0;
};

// Gives each test a fresh device on a clock that moves only when the test advances it, so
// latencies and timestamps can be compared exactly. The member order matters: clock and random
// must exist before device is built from them, and log before scoped, which installs it as the
// sink that the tests search.
class StunVoteTest : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{9};
  Device device{"wg0", 1420, clock, random};
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{log};

  // What the text API records when it sends a request to server i.
  void request(size_t i) {
    // The time is read once so that the per-address and the per-IP record of the request agree.
    const common::WallTime now = clock.wall_now();
    device.stun().stun_servers_requested.write()->insert_or_assign(kServers[i], now);
    device.stun().stun_requests_by_ip.write()->insert_or_assign(kServers[i].ip(), now);
    // try_emplace keeps an answer already stored for this server, while the two request maps above
    // take the new time. Asking again thus leaves an old answer beside a newer request, the state
    // that ServerAskedAgainDropsOutOfRankingUntilItAnswers sets up.
    device.stun().stun_server_responses.write()->try_emplace(kServers[i]);
  }
  // Delivers a reply as coming from the server itself. It counts as a vote only if request(i) ran
  // before; see ReplyWithoutRecordedRequestOnlyCountsAsResponse.
  void reply(size_t i, const std::string& mapped) {
    device.handle_stun_reply(kServers[i], kServers[i].ip(), addr(mapped));
  }
  // Copies the value out while the temporary read guard is alive, so no lock is held once the call
  // returns. The two getters below do the same.
  std::optional<IpAddress> public_ip() const { return *device.public_ip().read(); }
  uint16_t public_port() const { return *device.public_port().read(); }
  bool relay_required() const { return *device.relay_required().read(); }
};

// Feeds short reply sequences to a new device each and checks the decision: address, port, whether
// a relay is needed, and the log line. Two of the three slots must agree on the IP for a decision;
// if they also agree on the port, no relay is required.
TEST_F(StunVoteTest, DecidesByTheLastThreeReplies) {
  struct Reply {
    size_t server;
    std::string mapped;
  };
  // A case without an expected IP goes with port 0 and no relay, the values of a device that has
  // not decided. The logged text is matched as a substring, so it may be just the telling part of
  // a line.
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::optional<std::string> ip;  // expected public IP; none: no decision yet
    uint16_t port;
    bool relay_required;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"first reply only waits",
       {{0, "1.2.3.4:1000"}},
       std::nullopt,
       0,
       false,
       "...still waiting for a majority for at least IP (last was 1.2.3.4:1000), 1/2"},
      {"two servers agree on address",
       {{0, "1.2.3.4:1000"}, {1, "1.2.3.4:1000"}},
       "1.2.3.4",
       1000,
       false,
       "Full IP+port Majority achieved for 1.2.3.4:1000"},
      {"two servers agree on IP only: port of the earlier slot",
       {{0, "1.2.3.4:1000"}, {1, "1.2.3.4:2000"}},
       "1.2.3.4",
       1000,
       true,
       "IP only match for 1.2.3.4:2000"},
      {"one server twice is one vote",
       {{0, "1.2.3.4:1000"}, {0, "1.2.3.4:1000"}},
       std::nullopt,
       0,
       false,
       "(last was 1.2.3.4:1000), 1/2"},
      {"majority held by older slots",
       {{0, "1.2.3.4:1000"}, {1, "1.2.3.4:1000"}, {2, "5.6.7.8:9"}},
       "1.2.3.4",
       1000,
       false,
       "Full IP+port Majority achieved for 1.2.3.4:1000"},
      {"majority reported while a third server disagrees",
       {{2, "5.6.7.8:9"}, {0, "1.2.3.4:1000"}, {1, "1.2.3.4:1000"}},
       "1.2.3.4",
       1000,
       false,
       "Full IP+port Majority achieved for 1.2.3.4:1000"},
      {"fourth reply overwrites the oldest slot",
       {{0, "1.2.3.4:1000"}, {1, "5.6.7.8:9"}, {2, "9.9.9.9:1"}, {3, "5.6.7.8:9"}},
       "5.6.7.8",
       9,
       false,
       "Full IP+port Majority achieved for 5.6.7.8:9"},
      {"full majority found at another reply",
       {{0, "1.2.3.4:1000"}, {1, "1.2.3.4:1000"}, {2, "1.2.3.4:1001"}},
       "1.2.3.4",
       1000,
       false,
       "Full IP+port Majority is for 1.2.3.4:1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device per case keeps votes from leaking into the next one. The clock and the log are
    // still shared, hence the clear() below.
    Device d("wg0", 1420, clock, random);
    // Every server is marked as asked, because a reply from a server without a recorded request
    // would not enter the vote. The vote does not need the other request records that request()
    // fills.
    for (size_t i = 0; i < kServers.size(); ++i) {
      d.stun().stun_servers_requested.write()->insert_or_assign(kServers[i], clock.wall_now());
    }
    // Several cases expect the same text, so lines left by an earlier case could make a later one
    // pass.
    log->clear();
    for (const Reply& r : c.replies) {
      // Puts each reply at a later instant than the requests and than the reply before it.
      clock.advance(common::Millis(10));
      d.handle_stun_reply(kServers[r.server], kServers[r.server].ip(), addr(r.mapped));
    }
    // A missing expected IP must compare equal to an empty public address, not to some default
    // address.
    EXPECT_EQ(*d.public_ip().read(), c.ip ? std::optional(ip(*c.ip)) : std::nullopt);
    EXPECT_EQ(*d.public_port().read(), c.port);
    EXPECT_EQ(*d.relay_required().read(), c.relay_required);
    EXPECT_TRUE(log->contains(c.logged)) << c.logged;
  }
}

// The ring has three slots. Replies 0 to 2 fill slots 0 to 2, reply 3 lands in slot 0 again, and
// the next write position becomes 1. The four mapped addresses all differ, so no majority
// interferes.
TEST_F(StunVoteTest, RingFillsInOrderAndOverwritesOldestFirst) {
  for (size_t i = 0; i < 4; ++i) request(i);
  reply(0, "1.1.1.1:1");
  reply(1, "2.2.2.2:2");
  reply(2, "3.3.3.3:3");
  reply(3, "4.4.4.4:4");
  // This guard keeps the vote locked for reading until the test ends, so the replies have to be
  // delivered before it is taken.
  auto vote = device.stun().stun_results.read();
  EXPECT_EQ(vote->stun_results()[0], (StunResult{kServers[3].ip(), addr("4.4.4.4:4")}));
  EXPECT_EQ(vote->stun_results()[1], (StunResult{kServers[1].ip(), addr("2.2.2.2:2")}));
  EXPECT_EQ(vote->stun_results_next(), 1);
  // The expected text stops after the second slot, so the third one is not checked here.
  EXPECT_TRUE(log->contains(
      "Handle stun packet. Ringbuf is now [Some(StunResult { server_ip: Some(203.0.113.4), "
      "mapped_address: Some(4.4.4.4:4) }), Some(StunResult { server_ip: Some(203.0.113.2), "
      "mapped_address: Some(2.2.2.2:2) })"));
}

// A repeated reply takes a new slot, and the server's earlier slot keeps its server IP but loses
// the mapped address. Slot 0 therefore ends as server 0 without an address and slot 1 as server 0
// with one, which leaves a single vote: one server cannot form a majority with itself.
TEST_F(StunVoteTest, SecondReplyOfAServerClearsItsEarlierVote) {
  request(0);
  reply(0, "1.2.3.4:1000");
  reply(0, "1.2.3.4:1000");
  auto vote = device.stun().stun_results.read();
  EXPECT_EQ(vote->stun_results()[0], (StunResult{kServers[0].ip(), std::nullopt}));
  EXPECT_EQ(vote->stun_results()[1], (StunResult{kServers[0].ip(), addr("1.2.3.4:1000")}));
}

// A newly agreed public address must do two things: aim the keep-alive at the server whose reply
// completed the majority, and make the peers forget what they had learned about paths, since that
// was learned under the old address.
TEST_F(StunVoteTest, NewMajorityResetsPeersAndPointsKeepaliveAtServer) {
  testing::Node self = testing::make_node("wg0", clock, random);
  testing::Node other = testing::make_node("wg1", clock, random);
  PeerUpdate update = testing::add_update(self, other, "other");
  // The write guard is a temporary and is gone at the end of this statement. It must be, as the
  // next line locks the same device for reading.
  ASSERT_TRUE(self.device->write()->update_peer(std::move(update)));
  // The replies are handled through a const Device under this read guard; the state they change
  // sits behind locks of its own.
  auto guard = self.device->read();
  const Device& d = *guard;
  const SharedPeer peer = d.find_peer(other.public_key);
  {
    // Every field checked later gets a value other than its reset value, otherwise a reset that
    // did nothing would go unnoticed. The inner block frees the endpoint lock before the replies
    // arrive, because the reset has to write to the same endpoint.
    auto e = peer->read()->endpoint.write();
    e->addressinfo.return_address = addr("192.0.2.50:51820");
    e->addressinfo.return_path = noise::PathType::Direct;
    e->addressinfo.last_return_update = clock.wall_now();
    e->addressinfo.detected_use_addr = noise::AddressType::Public;
    e->addressinfo.chosen_path = noise::PathType::Direct;
    e->addressinfo.probing = true;
  }
  for (size_t i = 0; i < 2; ++i) {
    d.stun().stun_servers_requested.write()->insert_or_assign(kServers[i], clock.wall_now());
  }
  clock.advance(common::Millis(30));
  d.handle_stun_reply(kServers[0], kServers[0].ip(), addr("1.2.3.4:1000"));
  d.handle_stun_reply(kServers[1], kServers[1].ip(), addr("1.2.3.4:1000"));

  // The first reply only waits and the second completes the majority, so the address is that of
  // server 1. The port is 3478, although the server was asked on 19302.
  EXPECT_EQ(*d.global_keepalive_addr().read(), SocketAddress(kServers[1].ip(), 3478));
  // The clock has not moved since the replies, so the time of the change can be compared exactly.
  EXPECT_EQ(*d.public_address_changed_at().read(), clock.wall_now());
  const noise::PeerAddressInfo info = peer->read()->addressinfo();
  EXPECT_EQ(info.return_address, std::nullopt);
  EXPECT_EQ(info.return_path, noise::PathType::None);
  EXPECT_EQ(info.last_return_update, std::nullopt);
  EXPECT_EQ(info.detected_use_addr, noise::AddressType::None);
  EXPECT_EQ(info.chosen_path, noise::PathType::None);
  EXPECT_FALSE(info.probing);
  EXPECT_TRUE(log->contains("STUN detected public ip change"));
  EXPECT_TRUE(log->contains("fv2: we changed public IP, triggering new echo probe"));
  EXPECT_TRUE(log->contains("fv2: reset return address"));
}

// A third matching reply confirms the known address and must not count as a change. In particular
// it must leave the keep-alive address alone, which may have been set to something else in the
// meantime.
TEST_F(StunVoteTest, RepeatedMajorityChangesNothing) {
  for (size_t i = 0; i < 3; ++i) request(i);
  reply(0, "1.2.3.4:1000");
  reply(1, "1.2.3.4:1000");
  const auto changed_at = *device.public_address_changed_at().read();
  *device.global_keepalive_addr().write() = addr("198.51.100.1:3478");  // moved by the API
  // Without this step a wrongly renewed change time would equal the old one. The log is cleared
  // because the first majority has already written the line about a changed IP.
  clock.advance(common::Seconds(5));
  log->clear();
  reply(2, "1.2.3.4:1000");
  EXPECT_TRUE(log->contains("No update needed, STUN address matches last known 1.2.3.4."));
  EXPECT_FALSE(log->contains("STUN detected public ip change"));
  EXPECT_EQ(*device.public_address_changed_at().read(), changed_at);
  EXPECT_EQ(*device.global_keepalive_addr().read(), addr("198.51.100.1:3478"));
}

TEST_F(StunVoteTest, IpOnlyMatchIgnoresPortForChange) {
  for (size_t i = 0; i < 3; ++i) request(i);
  reply(0, "1.2.3.4:1000");
  reply(1, "1.2.3.4:2000");
  ASSERT_TRUE(relay_required());
  log->clear();
  reply(2, "1.2.3.4:3000");  // IP still agreed; the port is not compared
  EXPECT_TRUE(log->contains("No update needed"));
  EXPECT_EQ(public_port(), 1000);
}

// No request() comes first. Both replies are added to the response times, but neither reaches the
// ring, so even two matching addresses do not set a public IP.
TEST_F(StunVoteTest, ReplyWithoutRecordedRequestOnlyCountsAsResponse) {
  reply(0, "1.2.3.4:1000");
  reply(1, "1.2.3.4:1000");
  EXPECT_EQ(device.stun().stun_response_times.read()->size(), 2u);
  EXPECT_TRUE(device.stun().stun_server_responses.read()->empty());
  EXPECT_FALSE(device.stun().stun_results.read()->stun_results()[0].has_value());
  EXPECT_EQ(public_ip(), std::nullopt);
}

// Latency runs from a server's own request to its reply. Server 0 is asked at 0 ms and answers at
// 170; server 1 is asked at 100 and answers at 150. The later starter thus ranks first with 50 ms,
// and server 2, which stays silent, is left out.
TEST_F(StunVoteTest, RanksAnsweredServersByLatency) {
  request(0);
  clock.advance(common::Millis(100));
  request(1);
  request(2);  // never answers
  clock.advance(common::Millis(50));
  reply(1, "1.2.3.4:1000");  // 50 ms
  clock.advance(common::Millis(20));
  reply(0, "1.2.3.4:1000");  // 170 ms
  EXPECT_EQ(*device.stun().recommended_relay_servers.read(), "203.0.113.2:19302,203.0.113.1:19302");
  EXPECT_EQ(*device.stun().lowest_relay_latency.read(), common::Millis(50));
  EXPECT_EQ(device.stun().stun_server_responses.read()->at(kServers[0]).latency,
            common::Millis(170));
  // An accepted reply settles the request to that server's IP.
  EXPECT_EQ(device.stun().stun_requests_by_ip.read()->size(), 1u);
  EXPECT_TRUE(device.stun().stun_requests_by_ip.read()->contains(kServers[2].ip()));
}

// Both servers answer at 40 ms, server 1 is asked again at 41, and the reply of server 0 at 42
// builds the ranking anew. Server 1 now has a request newer than its answer, so only server 0 is
// listed.
TEST_F(StunVoteTest, ServerAskedAgainDropsOutOfRankingUntilItAnswers) {
  request(0);
  request(1);
  clock.advance(common::Millis(40));
  reply(0, "1.2.3.4:1000");
  reply(1, "1.2.3.4:1000");
  clock.advance(common::Millis(1));
  request(1);  // newer than its last answer
  clock.advance(common::Millis(1));
  reply(0, "1.2.3.4:1000");
  EXPECT_EQ(*device.stun().recommended_relay_servers.read(), "203.0.113.1:19302");
}

// With t0 at 1000 s, the entry at 1020 s puts the cutoff at exactly 1000 s and t0 stays. One
// nanosecond later t0 falls out while the new entry comes in, so the size is 3 both times and only
// the front shows the difference.
TEST(StunTimes, KeepTwentySecondsIncludingTheCutoff) {
  std::deque<common::WallTime> times;
  const common::WallTime t0 = common::Seconds(1000);
  record_stun_time(times, t0);
  record_stun_time(times, t0 + common::Seconds(1));
  record_stun_time(times, t0 + common::Seconds(20));  // t0 is exactly at the cutoff
  EXPECT_EQ(times.size(), 3u);
  record_stun_time(times, t0 + common::Seconds(20) + common::Nanos(1));
  EXPECT_EQ(times.size(), 3u);
  EXPECT_EQ(times.front(), t0 + common::Seconds(1));
}

// Adds an in-memory network and a direct socket on it, so that a test can count and inspect what
// was sent. network has to be declared before direct, which is built on it.
class StunResendTest : public StunVoteTest {
 protected:
  std::shared_ptr<testing::MemoryNetwork> network = std::make_shared<testing::MemoryNetwork>();
  testing::FakeUdpSocket direct{network, addr("192.0.2.1:51820")};

  // A first request, as the text API sends it, so that credentials are stored.
  void first_request() {
    const noise::StunSendFn send = [this](std::span<const uint8_t> d, const SocketAddress& to) {
      return size_t{direct.send_to(d, to)};
    };
    // The guard on the request info lasts until this function returns. It has to be released
    // before the stale-nonce handler runs, since that one works on the same info.
    auto info = device.stun_request_info().write();
    ASSERT_TRUE(noise::stunlib::build_and_send_stun_request(kServers[0], send, {}, *info, "user",
                                                            "password"));
  }
};

// The re-send goes out on the socket passed in and is booked like a request: both time maps move
// to the present and the stored answer is emptied.
TEST_F(StunResendTest, StaleNonceResendsThroughDirectSocket) {
  first_request();
  clock.advance(common::Millis(7));
  device.handle_stun_stale_nonce(kServers[0], direct);
  // Entry 0 is the request from first_request(), entry 1 the re-send.
  ASSERT_EQ(network->sent().size(), 2u);
  EXPECT_EQ(network->sent()[1].destination, kServers[0]);
  EXPECT_EQ(device.stun().stun_servers_requested.read()->at(kServers[0]), clock.wall_now());
  EXPECT_EQ(device.stun().stun_requests_by_ip.read()->at(kServers[0].ip()), clock.wall_now());
  // first_request() bypasses the device's own bookkeeping, so this one entry is the re-send. The
  // one response time below is the stale-nonce reply itself.
  EXPECT_EQ(device.stun().stun_request_times.read()->size(), 1u);
  EXPECT_EQ(device.stun().stun_response_times.read()->size(), 1u);
  EXPECT_EQ(device.stun().stun_server_responses.read()->at(kServers[0]), StunServerResponse{});
}

// The re-sent request's time is kept before it leaves (a quick reply finds
// it); a re-send that fails leaves the earlier time.
TEST_F(StunResendTest, AResentRequestIsTimedBeforeItLeaves) {
  // This socket notes, at the moment of each send, which request times the device holds.
  testing::StunWatchingSocket watching(device.stun(), clock);
  // Each round sends a first request of its own, because a request may be re-sent just once and
  // the round before has used that up.
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "sent");
    {
      const noise::StunSendFn send = [&](std::span<const uint8_t> d, const SocketAddress& to) {
        return size_t{watching.send_to(d, to)};
      };
      auto info = device.stun_request_info().write();
      // The first request must get through in both rounds; failure is switched on later, for the
      // re-send alone.
      watching.fail = false;
      ASSERT_TRUE(noise::stunlib::build_and_send_stun_request(kServers[0], send, {}, *info,
                                                              "user", "password"));
    }
    const common::WallTime earlier = clock.wall_now();
    request(0);
    // Sets the two candidate times 7 ms apart, so that the checks can tell them from each other.
    clock.advance(common::Millis(7));
    const common::WallTime resent_at = clock.wall_now();
    watching.fail = fail;
    device.handle_stun_stale_nonce(kServers[0], watching);
    ASSERT_FALSE(watching.seen.empty());
    // Holds in the failing round too: the new time is in place during the send and is taken back
    // only afterwards.
    EXPECT_EQ(watching.seen.back().requested, resent_at);
    EXPECT_EQ(watching.seen.back().by_ip, resent_at);
    const common::WallTime kept = fail ? earlier : resent_at;
    EXPECT_EQ(device.stun().stun_servers_requested.read()->at(kServers[0]), kept);
    EXPECT_EQ(device.stun().stun_requests_by_ip.read()->at(kServers[0].ip()), kept);
  }
}

// The first request leaves through the direct socket, so the network count stays at 1 while the
// relay count stays at 0. The refused re-send leaves no request time behind either.
TEST_F(StunResendTest, StaleNonceOverRelayIsNotResent) {
  first_request();
  FakeRelay relay;
  device.handle_stun_stale_nonce(kServers[0], relay);
  EXPECT_EQ(relay.sends, 0);
  EXPECT_EQ(network->sent().size(), 1u);
  EXPECT_TRUE(log->contains("Unexpected STUN packet came in over TURN?!"));
  EXPECT_TRUE(device.stun().stun_request_times.read()->empty());
}

// Server 1 was never sent a request, so there is no stored user name or password to sign a new one
// with. The attempt must not leave a request time, or a later reply could be matched against a
// request that never went out.
TEST_F(StunResendTest, ResendWithoutCredentialsFails) {
  device.handle_stun_stale_nonce(kServers[1], direct);
  EXPECT_TRUE(network->sent().empty());
  EXPECT_TRUE(log->contains("Failed to send STUN request"));
  EXPECT_FALSE(device.stun().stun_servers_requested.read()->contains(kServers[1]));
}

}  // namespace
}  // namespace glenwick::device
