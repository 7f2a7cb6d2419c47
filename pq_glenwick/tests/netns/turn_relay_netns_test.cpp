// The TURN client against Debian's coturn in a test namespace: allocation,
// relayed traffic both ways, refused and missing servers, replacement of an
// allocation, a server that lost the allocation, the server's own nonce
// rotation, and a peer the server refuses.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/bytes.h"
#include "pq_glenwick/src/noise/stun_message.h"
#include "pq_glenwick/src/device/turn_relay.h"
#include "pq_glenwick/src/device_unix/turn_client_unix.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "pq_glenwick/tests/netns/turn_rig.h"

namespace glenwick::device {
namespace {

using glenwick::testing::Coturn;
using glenwick::testing::CoturnSettings;
using glenwick::testing::TestNamespace;
using glenwick::testing::eventually;
using glenwick::testing::turn_rt_threads;

// A plain UDP peer on 127.0.0.1 inside the namespace.
struct PlainPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  PlainPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval t{0, 50000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  }
  ~PlainPeer() { ::close(fd); }
  common::SocketAddress address() const {
    return {common::IpAddress::v4({127, 0, 0, 1}), port};
  }
  std::optional<std::pair<std::string, common::SocketAddress>> receive() const {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), &from.sin_addr, 4);
    return std::make_pair(std::string(buf, size_t(n)),
                          common::SocketAddress(common::IpAddress::v4(ip), ntohs(from.sin_port)));
  }
  void send(const std::string& text, const common::SocketAddress& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, to.ip().bytes().data(), 4);
    a.sin_port = htons(to.port());
    (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
};

class TurnRelayNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    ns_.emplace("turn");
    coturn_.emplace(*ns_, CoturnSettings{});
    ASSERT_TRUE(coturn_->start());
  }

  TurnRelay::Shared configured(const std::string& password) const {
    auto record = TurnRelay::make();
    TurnRelay::set_username(*record, coturn_->settings().user);
    TurnRelay::set_password(*record, password);
    TurnRelay::set_server(*record, {common::IpAddress::v4({127, 0, 0, 1}), coturn_->settings().port});
    return record;
  }

  // coturn started again, with `settings`.
  void restart_coturn(CoturnSettings settings) {
    coturn_.reset();
    coturn_.emplace(*ns_, std::move(settings));
    ASSERT_TRUE(coturn_->start());
  }

  // The relayed transport of a new allocation on coturn (from inside the
  // namespace); none when the allocation failed.
  std::shared_ptr<RelayTransport> allocated(const TurnTimings& timings = {}) {
    auto record = configured(coturn_->settings().password);
    const auto done = TurnRelay::allocate_blocking(*record, allocator_, timings);
    EXPECT_TRUE(done.has_value());
    return done ? hand_over(*record->write()) : nullptr;
  }

  // The relayed transport, as enable_turn builds it from the record.
  static std::shared_ptr<RelayTransport> hand_over(TurnRelay& r) {
    TurnAllocation a;
    a.runtime = std::move(r.runtime);
    a.client = std::move(r.client);
    a.relay_conn = r.relay_conn;
    a.relayed_addr = r.relayed_addr;
    return std::make_shared<RelayTransport>(std::move(a));
  }

  std::optional<TestNamespace> ns_;
  std::optional<Coturn> coturn_;
  device_unix::UnixTurnAllocator allocator_;
};

TEST_F(TurnRelayNetns, AllocatesAndCarriesDatagramsBothWays) {
  ns_->run([&] {
    const int before = turn_rt_threads();
    auto record = configured(coturn_->settings().password);
    ASSERT_TRUE(TurnRelay::allocate_blocking(*record, allocator_).has_value());
    std::shared_ptr<RelayTransport> transport;
    {
      auto r = record->write();
      ASSERT_TRUE(r->relayed_addr);
      EXPECT_EQ(r->relayed_addr->ip(), common::IpAddress::v4({127, 0, 0, 1}));
      transport = hand_over(*r);
    }
    EXPECT_EQ(turn_rt_threads(), before + 1);

    PlainPeer peer;
    const auto relayed = *transport->relayed_addr();
    std::optional<std::pair<std::string, common::SocketAddress>> got;
    // The first send asks for the permission and sends nothing.
    EXPECT_EQ(transport->send_to(common::as_bytes("hello"), peer.address()), 0u);
    ASSERT_TRUE(eventually([&] {
      (void)transport->send_to(common::as_bytes("hello"), peer.address());
      got = peer.receive();
      return got.has_value();
    }));
    EXPECT_EQ(got->first, "hello");
    EXPECT_EQ(got->second, relayed);

    peer.send("answer", relayed);
    std::vector<uint8_t> buffer(65535);
    std::optional<UDPSocket::Received> received;
    ASSERT_TRUE(eventually([&] {
      auto r = transport->recv_from(buffer);
      if (r) received = *r;
      return received.has_value();
    }));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received->length), "answer");
    EXPECT_EQ(received->source, peer.address());
    EXPECT_EQ(transport->relay_state(), "valid");

    transport->close();
    EXPECT_EQ(transport->relay_state(), "invalid");
    EXPECT_TRUE(eventually([&] { return turn_rt_threads() == before; }));
  });
}

// Watches the namespace's loopback for what the client and the server send
// each other on the server's port: ChannelData (first byte 0b01) both ways,
// the client's STUN requests by type (each once, however often it was
// retransmitted) and the server's answers by type and error code.
struct ServerWatch {
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  uint16_t server_port = 0;
  uint32_t to_server = 0;    // ChannelData the client sent
  uint32_t from_server = 0;  // ChannelData the server sent
  std::vector<uint32_t> sizes_to_server;
  // Message type -> the requests' transaction ids.
  std::map<uint16_t, std::set<noise::StunTransactionId>> requests;
  // Message type -> error code (0: success) -> answers.
  std::map<uint16_t, std::map<uint16_t, uint32_t>> answers;
  explicit ServerWatch(uint16_t port) : server_port(port) {
    timeval t{0, 20000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    const int room = 4 << 20;  // a flood of requests between two drains
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
  }
  ~ServerWatch() { ::close(fd); }
  // Takes in what the socket holds now.
  void drain() {
    std::array<uint8_t, 2048> p{};
    for (int i = 0; i < 100000; ++i) {
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd, p.data(), p.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // loopback shows each twice
      const size_t ihl = size_t{p[0] & 0x0Fu} * 4;
      if (size_t(n) < ihl + 9 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) continue;
      const uint16_t source = static_cast<uint16_t>((p[ihl] << 8) | p[ihl + 1]);
      const uint16_t destination = static_cast<uint16_t>((p[ihl + 2] << 8) | p[ihl + 3]);
      const uint32_t payload = static_cast<uint32_t>(size_t(n) - ihl - 8);
      if ((p[ihl + 8] & 0xC0) != 0x40) {
        take_stun(std::span<const uint8_t>(p.data() + ihl + 8, payload), source, destination);
        continue;
      }
      if (destination == server_port) {
        ++to_server;
        sizes_to_server.push_back(payload);
      }
      if (source == server_port) ++from_server;
    }
  }
  // Requests of `type` seen, and answers with `code`.
  size_t requests_of(uint16_t type) const {
    const auto r = requests.find(type);
    return r == requests.end() ? 0 : r->second.size();
  }
  uint32_t answers_of(uint16_t type, uint16_t code) const {
    const auto a = answers.find(type);
    if (a == answers.end()) return 0;
    const auto c = a->second.find(code);
    return c == a->second.end() ? 0 : c->second;
  }

 private:
  void take_stun(std::span<const uint8_t> udp, uint16_t source, uint16_t destination) {
    const auto m = noise::parse_stun_message(udp);
    if (!m || m->cls == noise::StunClass::Indication) return;
    const uint16_t type = static_cast<uint16_t>((udp[0] << 8) | udp[1]);
    if (m->cls == noise::StunClass::Request) {
      if (destination == server_port) requests[type].insert(m->transaction_id);
      return;
    }
    if (source != server_port) return;
    uint16_t code = 0;
    if (const auto* e = m->find(noise::stun_attr::kErrorCode)) {
      const auto error = noise::decode_stun_error_code(e->value);
      code = error ? error->code : 1;
    }
    ++answers[type][code];
  }
};

// STUN message types (RFC 8656 section 17; a method's request, success and
// error answer).
constexpr uint16_t kRefreshError = 0x0114;
constexpr uint16_t kCreatePermissionRequest = 0x0008;
constexpr uint16_t kCreatePermissionSuccess = 0x0108;
constexpr uint16_t kCreatePermissionError = 0x0118;

// Once the peer's address has a channel, full-size datagrams travel both ways
// as ChannelData (4 bytes over the datagram): coturn binds the channels the
// client asks for and uses them towards it.
TEST_F(TurnRelayNetns, FullSizeDatagramsTravelAsChannelDataBothWays) {
  ns_->run([&] {
    auto record = configured(coturn_->settings().password);
    ASSERT_TRUE(TurnRelay::allocate_blocking(*record, allocator_).has_value());
    std::shared_ptr<RelayTransport> transport;
    {
      auto r = record->write();
      transport = hand_over(*r);
    }
    ServerWatch watch(coturn_->settings().port);
    ASSERT_GE(watch.fd, 0);
    PlainPeer peer;
    const auto relayed = *transport->relayed_addr();
    const std::string full(1452, 'f');
    std::vector<uint8_t> buffer(65535);
    uint32_t sent = 0;
    uint32_t received = 0;
    // Until both ways were seen, at most a minute (each pass waits up to
    // 170 ms in its reads).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool both = false;
    while (!both && std::chrono::steady_clock::now() < deadline) {
      if (transport->send_to(common::as_bytes(full), peer.address()) == full.size()) ++sent;
      for (int i = 0; i < 100; ++i) {
        const auto got = peer.receive();
        if (!got) break;
        EXPECT_EQ(got->first, full);
        peer.send(std::string(1452, 'a'), relayed);
      }
      for (int i = 0; i < 100; ++i) {
        const auto r = transport->recv_from(buffer);
        if (!r) break;
        if (r->length == 1452 && r->source == peer.address()) ++received;
      }
      watch.drain();
      both = watch.to_server > 0 && watch.from_server > 0;
    }
    EXPECT_TRUE(both) << "ChannelData to the server " << watch.to_server << ", from it "
                      << watch.from_server << ", after " << sent << " sends";
    EXPECT_GT(received, 0u);
    for (const uint32_t size : watch.sizes_to_server) EXPECT_EQ(size, 1452u + 4u);
    transport->close();
  });
}

// The thread in recv_from reads the server's datagrams itself: with the
// runtime's thread stopped, the answer to the first send's permission request
// and the peer's datagrams, in the order sent, still reach it.
TEST_F(TurnRelayNetns, TheReceivingThreadReadsTheRelayWithoutTheRuntimeThread) {
  ns_->run([&] {
    auto record = configured(coturn_->settings().password);
    ASSERT_TRUE(TurnRelay::allocate_blocking(*record, allocator_).has_value());
    std::shared_ptr<RelayTransport> transport;
    {
      auto r = record->write();
      r->runtime->shutdown_background();
      transport = hand_over(*r);
    }
    PlainPeer peer;
    std::vector<uint8_t> buffer(65535);
    // Nothing goes out until the permission's answer has been read.
    EXPECT_EQ(transport->send_to(common::as_bytes("hello"), peer.address()), 0u);
    std::optional<std::pair<std::string, common::SocketAddress>> got;
    ASSERT_TRUE(eventually([&] {
      (void)transport->recv_from(buffer);
      if (transport->send_to(common::as_bytes("hello"), peer.address()) == 0) return false;
      got = peer.receive();
      return got.has_value();
    }));
    EXPECT_EQ(got->first, "hello");

    const auto relayed = *transport->relayed_addr();
    constexpr int kCount = 20;
    for (int i = 0; i < kCount; ++i) peer.send("datagram " + std::to_string(i), relayed);
    std::vector<std::string> received;
    ASSERT_TRUE(eventually([&] {
      auto r = transport->recv_from(buffer);
      if (r) {
        EXPECT_EQ(r->source, peer.address());
        received.emplace_back(buffer.begin(), buffer.begin() + r->length);
      }
      return received.size() == kCount;
    }));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], "datagram " + std::to_string(i));
    transport->close();
  });
}

// What comes through the relay while no thread reads waits in the client's
// socket: several hundred full-size datagrams, more than a socket's default
// receive buffer holds (about 90), all arrive, in the order sent. They are
// sent a group at a time, each once coturn has passed the last one on, so
// that coturn's own socket (128 KiB) drops none.
TEST_F(TurnRelayNetns, DatagramsThatComeWhileNobodyReadsWaitInTheClientsSocket) {
  ns_->run([&] {
    auto record = configured(coturn_->settings().password);
    ASSERT_TRUE(TurnRelay::allocate_blocking(*record, allocator_).has_value());
    std::shared_ptr<RelayTransport> transport;
    {
      auto r = record->write();
      r->runtime->shutdown_background();  // nothing reads but this test
      transport = hand_over(*r);
    }
    PlainPeer peer;
    std::vector<uint8_t> buffer(65535);
    ASSERT_TRUE(eventually([&] {
      (void)transport->recv_from(buffer);
      if (transport->send_to(common::as_bytes("hello"), peer.address()) == 0) return false;
      return peer.receive().has_value();
    }));
    while (peer.receive()) {
    }

    const auto relayed = *transport->relayed_addr();
    // Bytes coturn has not read yet from the relayed address's socket.
    const auto coturn_queue = [&] {
      const auto ss = ns_->exec(fmt::format("ss -uanH sport = :{}", relayed.port()));
      std::istringstream words(ss.output);
      std::string state;
      long queued = -1;
      words >> state >> queued;
      return queued;
    };
    constexpr int kCount = 400;
    constexpr int kGroup = 20;
    const auto text = [](int i) {
      std::string t = "datagram " + std::to_string(i) + " ";
      t.resize(1400, '.');
      return t;
    };
    for (int i = 0; i < kCount; ++i) {
      peer.send(text(i), relayed);
      if (i % kGroup == kGroup - 1) {
        ASSERT_TRUE(eventually([&] { return coturn_queue() == 0; }));
      }
    }
    std::vector<std::string> received;
    while (received.size() < kCount) {
      auto r = transport->recv_from(buffer);
      if (!r) break;
      received.emplace_back(buffer.begin(), buffer.begin() + r->length);
    }
    ASSERT_EQ(received.size(), size_t{kCount});
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], text(i)) << i;
    transport->close();
  });
}

TEST_F(TurnRelayNetns, RefusedOrMissingServerFailsTheAllocation) {
  ns_->run([&] {
    auto wrong = configured("wrong-password");
    auto refused = TurnRelay::allocate_blocking(*wrong, allocator_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "turn: Allocate failed.");
    EXPECT_FALSE(wrong->read()->client);

    auto nobody = configured(coturn_->settings().password);
    TurnRelay::set_server(*nobody, {common::IpAddress::v4({127, 0, 0, 1}), 9});
    TurnTimings quick;
    quick.allocate_bound = std::chrono::milliseconds(1500);
    const auto start = std::chrono::steady_clock::now();
    auto missing = TurnRelay::allocate_blocking(*nobody, allocator_, quick);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "turn: Allocate failed.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
}

TEST_F(TurnRelayNetns, SecondAllocationReplacesTheFirstAndEndsItsRuntime) {
  ns_->run([&] {
    const int before = turn_rt_threads();
    auto record = configured(coturn_->settings().password);
    ASSERT_TRUE(TurnRelay::allocate_blocking(*record, allocator_).has_value());
    const auto first = *record->read()->relayed_addr;
    ASSERT_TRUE(TurnRelay::allocate_blocking(*record, allocator_).has_value());
    EXPECT_NE(*record->read()->relayed_addr, first);
    EXPECT_TRUE(eventually([&] { return turn_rt_threads() == before + 1; }));
    record.reset();
    EXPECT_TRUE(eventually([&] { return turn_rt_threads() == before; }));
  });
}

TEST_F(TurnRelayNetns, ServerThatLostTheAllocationMakesSendsAllocFailed) {
  ns_->run([&] {
    TurnTimings quick;
    quick.refresh_period = std::chrono::milliseconds(700);
    const auto transport = allocated(quick);
    ASSERT_TRUE(transport);
    ASSERT_TRUE(coturn_->start());  // a restarted server knows no allocation
    PlainPeer peer;
    EXPECT_TRUE(eventually([&] {
      (void)transport->send_to(common::as_bytes("x"), peer.address());
      return transport->relay_state() == "alloc_failed";
    }));
    transport->close();
  });
}

// coturn gives a nonce for 2 s only: the Refreshes (every 0.7 s here) meet
// stale nonces again and again, and each takes the server's new one (an
// unsigned 438) and goes through with it. Traffic flows throughout and the
// relay stays valid.
TEST_F(TurnRelayNetns, TheServersOwnNonceRotationKeepsTheRelayGoing) {
  CoturnSettings settings;
  settings.stale_nonce_seconds = 2;
  ASSERT_NO_FATAL_FAILURE(restart_coturn(settings));
  ns_->run([&] {
    TurnTimings quick;
    quick.refresh_period = std::chrono::milliseconds(700);
    const auto transport = allocated(quick);
    ASSERT_TRUE(transport);
    ServerWatch watch(coturn_->settings().port);
    PlainPeer peer;
    const auto relayed = *transport->relayed_addr();
    std::vector<uint8_t> buffer(65535);
    // Twelve seconds of a datagram each way every 50 ms or so, after the
    // first permission; at the end, one more each way must arrive.
    ASSERT_TRUE(eventually([&] {
      (void)transport->send_to(common::as_bytes("hello"), peer.address());
      return peer.receive().has_value();
    }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    uint32_t to_peer = 0;
    uint32_t from_peer = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (transport->send_to(common::as_bytes("out"), peer.address()) != 0) ++to_peer;
      if (peer.receive()) peer.send("in", relayed);
      if (transport->recv_from(buffer)) ++from_peer;
      watch.drain();
    }
    std::printf("nonce rotation: %u datagrams out, %u in, %u Refreshes found the nonce stale, "
                "%zu Refreshes, %zu CreatePermission\n",
                to_peer, from_peer, watch.answers_of(kRefreshError, 438),
                watch.requests_of(0x0004), watch.requests_of(kCreatePermissionRequest));
    EXPECT_GT(watch.answers_of(kRefreshError, 438), 0u) << "the nonce went stale";
    EXPECT_EQ(transport->relay_state(), "valid");
    EXPECT_GT(to_peer, 100u);
    EXPECT_GT(from_peer, 50u);
    while (peer.receive()) {
    }
    EXPECT_TRUE(eventually([&] {
      (void)transport->send_to(common::as_bytes("last"), peer.address());
      const auto got = peer.receive();
      return got && got->first == "last";
    }));
    transport->close();
  });
}

// coturn refuses a peer it denies (denied-peer-ip: a signed 403). Under about
// 1,000 sends a second to it, every send fails at once and the client asks
// for the permission at the first, then no sooner than the permission retry
// (15 s) after each refusal, not on every send. Prints the CreatePermission
// requests a second.
TEST_F(TurnRelayNetns, ADeniedPeerUnderTrafficIsNotAskedForOnEverySend) {
  CoturnSettings settings;
  settings.denied_peer_ips = {"127.0.0.2"};
  ASSERT_NO_FATAL_FAILURE(restart_coturn(settings));
  ns_->run([&] {
    const auto transport = allocated();
    ASSERT_TRUE(transport);
    ServerWatch watch(coturn_->settings().port);
    // A thread waits in recv_from as the device's does: the server's answers
    // are read as they come, not at the client's next tick.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      std::vector<uint8_t> buffer(65535);
      while (!stop) (void)transport->recv_from(buffer);
    });
    const common::SocketAddress denied{common::IpAddress::v4({127, 0, 0, 2}), 4000};
    constexpr auto kSpan = std::chrono::seconds(20);
    const auto start = std::chrono::steady_clock::now();
    uint32_t sends = 0;
    uint32_t sent = 0;
    while (std::chrono::steady_clock::now() - start < kSpan) {
      if (transport->send_to(common::as_bytes("x"), denied) != 0) ++sent;
      if (++sends % 50 == 0) watch.drain();
      std::this_thread::sleep_until(start + sends * std::chrono::milliseconds(1));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    reader.join();
    watch.drain();
    const size_t asked = watch.requests_of(kCreatePermissionRequest);
    std::printf("denied peer: %u sends in %.1f s, %zu CreatePermission requests (%.2f a second), "
                "%u refused with 403\n",
                sends, seconds, asked, double(asked) / seconds,
                watch.answers_of(kCreatePermissionError, 403));
    RecordProperty("create_permission_per_second", fmt::format("{:.2f}", double(asked) / seconds));
    EXPECT_EQ(sent, 0u);
    EXPECT_GE(watch.answers_of(kCreatePermissionError, 403), 1u) << "coturn refused the peer";
    EXPECT_EQ(watch.answers_of(kCreatePermissionSuccess, 0), 0u);
    EXPECT_GE(asked, 1u);
    // At once, then 15 s after the refusal at the earliest.
    EXPECT_LE(asked, 1 + static_cast<size_t>(seconds / 15)) << sends << " sends";
    EXPECT_EQ(transport->relay_state(), "valid");
    transport->close();
  });
}

}  // namespace
}  // namespace glenwick::device
