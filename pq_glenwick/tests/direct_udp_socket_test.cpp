#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/loopback_devices.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::device_unix {
namespace {

using common::SocketAddress;
using device::DeviceError;
using Bytes = std::vector<uint8_t>;

using test_values::sa;

// The loopback addresses this host can bind: 127.0.0.1 always, ::1 when the
// host has IPv6 loopback.
std::vector<SocketAddress> loopbacks() {
  std::vector<SocketAddress> out = {sa("127.0.0.1:0")};
  if (DirectUdpSocket::open(sa("[::1]:0"))) out.push_back(sa("[::1]:0"));
  return out;
}

TEST(DirectUdpSocket, DatagramsTravelBothWaysOnLoopback) {
  for (const SocketAddress& any_port : loopbacks()) {
    SCOPED_TRACE(any_port.to_string());
    const auto a = device::testing::open_udp(any_port);
    const auto b = device::testing::open_udp(any_port);
    EXPECT_EQ(a->kind(), device::UDPSocket::Kind::Direct);
    EXPECT_EQ(a->family(), any_port.is_v4() ? 4 : 6);
    EXPECT_GE(a->fd(), 0);
    const SocketAddress a_at = *a->local_address();
    const SocketAddress b_at = *b->local_address();
    EXPECT_EQ(a_at.ip(), any_port.ip());
    EXPECT_NE(a_at.port(), 0);

    // The largest UDP payload on IPv4 and a 1-byte datagram.
    for (const size_t size : {size_t{65507}, size_t{1}}) {
      Bytes sent(size);
      for (size_t i = 0; i < size; ++i) sent[i] = uint8_t(i * 13 + 1);
      ASSERT_EQ(a->send_to(sent, b_at), size);
      SocketAddress from;
      EXPECT_EQ(device::testing::receive_datagram(*b, &from), sent);
      EXPECT_EQ(from, a_at);
      ASSERT_EQ(b->send_to(sent, from), size);
      EXPECT_EQ(device::testing::receive_datagram(*a), sent);
    }
  }
}

TEST(DirectUdpSocket, RefusesEmptyDatagramsAndTheOtherFamily) {
  const auto a = device::testing::open_udp(sa("127.0.0.1:0"));
  const auto b = device::testing::open_udp(sa("127.0.0.1:0"));
  const SocketAddress b_at = *b->local_address();
  EXPECT_EQ(a->send_to({}, b_at), 0u);
  const Bytes marker = {7, 7};
  EXPECT_EQ(a->send_to(marker, sa("[::1]:9")), 0u);
  // Nothing but the marker arrives (an empty datagram would come first).
  ASSERT_EQ(a->send_to(marker, b_at), 2u);
  EXPECT_EQ(device::testing::receive_datagram(*b), marker);

  if (loopbacks().size() == 2) {
    const auto six = device::testing::open_udp(sa("[::1]:0"));
    EXPECT_EQ(six->send_to(marker, b_at), 0u);
  }
}

TEST(DirectUdpSocket, HandsOutWaitingDatagramsOneByOneInOrder) {
  // More than one receive batch, from two senders, a full-sized one between
  // small ones: each comes out whole, with its sender, in arrival order.
  const auto a = device::testing::open_udp(sa("127.0.0.1:0"));
  const auto c = device::testing::open_udp(sa("127.0.0.1:0"));
  const auto b = device::testing::open_udp(sa("127.0.0.1:0"));
  const SocketAddress b_at = *b->local_address();
  std::vector<std::pair<Bytes, SocketAddress>> sent;
  for (uint32_t i = 0; i < 2 * DirectUdpSocket::kReceiveBatch + 3; ++i) {
    const auto& from = i % 2 == 0 ? a : c;
    Bytes datagram(i == 5 ? 65507 : 1 + i, static_cast<uint8_t>(i));
    ASSERT_EQ(from->send_to(datagram, b_at), datagram.size());
    sent.emplace_back(std::move(datagram), *from->local_address());
  }
  for (const auto& [datagram, from] : sent) {
    SocketAddress source;
    EXPECT_EQ(device::testing::receive_datagram(*b, &source), datagram);
    EXPECT_EQ(source, from);
  }
  Bytes buffer(65535);
  EXPECT_FALSE(b->recv_from(buffer));
}

TEST(DirectUdpSocket, ReceiveTimesOutWithTheErrorNumber) {
  const auto a = device::testing::open_udp(sa("127.0.0.1:0"));
  Bytes buffer(65535);
  const auto start = std::chrono::steady_clock::now();
  const auto r = a->recv_from(buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DeviceError::Kind::UDPRead);
  ASSERT_NE(r.error().error_number(), nullptr);
  EXPECT_TRUE(*r.error().error_number() == EAGAIN || *r.error().error_number() == EWOULDBLOCK);
  // Returned by the time-out, not by luck: a blocking socket would hang here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(DirectUdpSocket, OpenReportsBindFailures) {
  const auto taken = device::testing::open_udp(sa("127.0.0.1:0"));
  const SocketAddress in_use = *taken->local_address();
  // 192.0.2.1 (TEST-NET-1) is not an address of this host.
  for (const SocketAddress& at : {in_use, sa("192.0.2.1:0")}) {
    SCOPED_TRACE(at.to_string());
    const auto s = DirectUdpSocket::open(at);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), DeviceError::Kind::Bind);
    ASSERT_NE(s.error().text(), nullptr);
    EXPECT_FALSE(s.error().text()->empty());
  }
}

// A burst sent with send_batch arrives whole and in order, with offloads
// (one sendmmsg, GSO runs; GRO on the receiver) and without (a send_to each,
// the path a kernel without them gets), for every mix of the two ends.
TEST(DirectUdpSocket, BatchedSendsArriveWholeAndInOrderWithAndWithoutOffloads) {
  for (const SocketAddress& any_port : loopbacks()) {
    for (const bool send_offloads : {false, true}) {
      for (const bool receive_offloads : {false, true}) {
        SCOPED_TRACE(fmt::format("{} send {} receive {}", any_port.to_string(), send_offloads,
                                 receive_offloads));
        const auto a = device::testing::open_udp(any_port);
        const auto b = device::testing::open_udp(any_port);
        if (send_offloads) a->enable_offloads();
        if (receive_offloads) b->enable_offloads();
        EXPECT_EQ(a->batches_sends(), send_offloads);
        const SocketAddress b_at = *b->local_address();
        // 150 datagrams laid end to end: runs of 1452 bytes with shorter
        // ones between (each ends a GSO run), more than one sendmmsg holds.
        Bytes storage;
        std::vector<size_t> sizes;
        for (size_t i = 0; i < 150; ++i) sizes.push_back(i % 40 == 39 ? 100 + i : 1452);
        for (size_t i = 0; i < sizes.size(); ++i) {
          for (size_t k = 0; k < sizes[i]; ++k) storage.push_back(uint8_t(i + k));
        }
        std::vector<std::span<const uint8_t>> burst;
        size_t offset = 0;
        for (const size_t n : sizes) {
          burst.push_back(std::span<const uint8_t>(storage).subspan(offset, n));
          offset += n;
        }
        // Two bursts keep within the receiver's buffer.
        const std::span<const std::span<const uint8_t>> all(burst);
        size_t received = 0;
        for (const auto part : {all.first(75), all.subspan(75)}) {
          EXPECT_EQ(a->send_batch(part, b_at), part.size());
          for (const auto& expected : part) {
            ASSERT_EQ(device::testing::receive_datagram(*b),
                      Bytes(expected.begin(), expected.end()))
                << received;
            ++received;
          }
        }
        EXPECT_FALSE(b->has_buffered());
      }
    }
  }
}

}  // namespace
}  // namespace glenwick::device_unix
