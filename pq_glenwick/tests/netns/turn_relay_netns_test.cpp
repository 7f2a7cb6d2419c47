// The TURN client against Debian's coturn in a test namespace: allocation,
// relayed traffic both ways, refused and missing servers, replacement of an
// allocation, and a server that lost the allocation.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/bytes.h"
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

// Watches the namespace's loopback for ChannelData (first byte 0b01) to and
// from the server's port, as coturn and the client put it on the wire.
struct ChannelDataWatch {
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  uint16_t server_port = 0;
  uint32_t to_server = 0;    // ChannelData the client sent
  uint32_t from_server = 0;  // ChannelData the server sent
  std::vector<uint32_t> sizes_to_server;
  explicit ChannelDataWatch(uint16_t port) : server_port(port) {
    timeval t{0, 20000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
  }
  ~ChannelDataWatch() { ::close(fd); }
  // Takes in what the socket holds now.
  void drain() {
    std::array<uint8_t, 2048> p{};
    for (int i = 0; i < 1000; ++i) {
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
      if ((p[ihl + 8] & 0xC0) != 0x40) continue;
      if (destination == server_port) {
        ++to_server;
        sizes_to_server.push_back(payload);
      }
      if (source == server_port) ++from_server;
    }
  }
};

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
    ChannelDataWatch watch(coturn_->settings().port);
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
    auto record = configured(coturn_->settings().password);
    TurnTimings quick;
    quick.refresh_period = std::chrono::milliseconds(700);
    ASSERT_TRUE(TurnRelay::allocate_blocking(*record, allocator_, quick).has_value());
    auto transport = hand_over(*record->write());
    ASSERT_TRUE(coturn_->start());  // a restarted server knows no allocation
    PlainPeer peer;
    EXPECT_TRUE(eventually([&] {
      (void)transport->send_to(common::as_bytes("x"), peer.address());
      return transport->relay_state() == "alloc_failed";
    }));
    transport->close();
  });
}

}  // namespace
}  // namespace glenwick::device
