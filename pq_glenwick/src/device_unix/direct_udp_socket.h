#pragma once
// The direct transport: one host UDP socket of one address family, bound to an
// address and port, with a 100 ms receive time-out so that a UDP handler
// thread blocked in recv_from notices its exit flag within one pass.
//
// Receives are batched: one recvmmsg takes up to kReceiveBatch waiting
// datagrams, and the following recv_from calls hand them out one by one;
// with offloads, a batch that came full counts as buffered, and the next
// receive takes what has come since without waiting (so a receiver that
// gathers what is buffered sees longer runs under load).
// With offloads enabled (enable_offloads: the device's fast path) a slot may
// hold a run of datagrams the kernel coalesced (UDP_GRO), handed out one by
// one too, and send_batch sends a burst with one sendmmsg whose messages
// carry runs of equal-sized datagrams as one UDP GSO segment (UDP_SEGMENT);
// each feature only where the kernel accepts it, else today's path.
//
// Shared by the device's socket slots, the UDP handler threads and the peer
// endpoints (std::shared_ptr<UDPSocket>). send_to and stop are
// single system calls on a descriptor that never changes, so any number of
// threads may call them at once; the receive batch has its own lock (one
// handler thread receives on a socket). The descriptor is closed when the
// last reference goes.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/sync.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/device/udp_socket.h"

namespace glenwick::device_unix {

// The pure steps of the offloaded paths, apart from their system calls.
//
// The datagrams of one receive slot of `length` bytes that the kernel
// coalesced with segment size `segment` (UDP_GRO; 0 when it did not): pieces
// of `segment` bytes, the last one shorter, or the slot whole; piece(offset,
// length) is called for each in order.
template <class Piece>
void split_gro_slot(uint32_t length, uint32_t segment, Piece&& piece) {
  if (segment == 0 || segment >= length) {
    piece(uint32_t{0}, length);
    return;
  }
  for (uint32_t offset = 0; offset < length; offset += segment) {
    piece(offset, std::min(segment, length - offset));
  }
}

// The kernel's limits for one UDP GSO send (UDP_MAX_SEGMENTS on older
// kernels, and the IP length field).
inline constexpr size_t kMaxGsoSegments = 64;
inline constexpr size_t kMaxGsoBytes = 65000;

// One message of a send burst: `count` datagrams from `first`, `bytes` long,
// as one GSO run (segment size: the first datagram's) when count > 1.
struct SendMessage {
  size_t first = 0;
  size_t count = 0;
  size_t bytes = 0;
};
// The messages that send a burst, in its order, empty datagrams left out:
// with `gso`, runs of datagrams of one size (the last may be shorter) that
// lie end to end in memory, within the kernel's limits; without, one each.
[[nodiscard]] std::vector<SendMessage> plan_sends(
    std::span<const std::span<const uint8_t>> datagrams, bool gso);
// The first of those messages at or after datagram `from` (count 0 when
// only empty datagrams are left): plan_sends one message at a time, without
// a list.
[[nodiscard]] SendMessage next_send(std::span<const std::span<const uint8_t>> datagrams,
                                    size_t from, bool gso);

class DirectUdpSocket final : public device::UDPSocket {
 public:
  // The receive time-out (SO_RCVTIMEO) of every direct socket.
  static constexpr int32_t kReceiveTimeoutMs = 100;
  // Datagrams taken by one receive call.
  static constexpr uint32_t kReceiveBatch = 16;

  // A UDP socket of `bind_address`'s family bound to it (port 0: any free port;
  // an IPv6 socket takes IPv6 traffic only), with the receive time-out. Errors:
  // Socket, SetSockOpt or Bind with the system's message for the failed call;
  // nothing stays open on failure.
  [[nodiscard]] static common::Result<std::shared_ptr<DirectUdpSocket>, device::DeviceError> open(
      const common::SocketAddress& bind_address);

  // Takes over `fd`, a datagram socket of `family` (4 or 6) that is not yet
  // configured or bound; closed with the last reference.
  [[nodiscard]] static std::shared_ptr<DirectUdpSocket> adopt(int32_t fd, uint8_t family);

  ~DirectUdpSocket() override;
  DirectUdpSocket(const DirectUdpSocket&) = delete;
  DirectUdpSocket& operator=(const DirectUdpSocket&) = delete;

  [[nodiscard]] Kind kind() const override { return Kind::Direct; }
  [[nodiscard]] uint8_t family() const override { return family_; }
  [[nodiscard]] int32_t fd() const override { return fd_; }

  // SO_RCVTIMEO of kReceiveTimeoutMs. Error: SetSockOpt.
  [[nodiscard]] common::Result<void, device::DeviceError> set_receive_timeout();
  // Binds to `address` (of the socket's family). Error: Bind.
  [[nodiscard]] common::Result<void, device::DeviceError> bind(
      const common::SocketAddress& address);

  // The bound address with the port the system chose (GetSockName on failure).
  [[nodiscard]] common::Result<common::SocketAddress, device::DeviceError> local_address() const;

  // One sendto without flags. Returns 0 without a system call for an empty
  // datagram or a destination of the other family; 0 when sendto fails.
  uint32_t send_to(std::span<const uint8_t> datagram,
                   const common::SocketAddress& destination) override;

  // The next datagram into `buffer` (a datagram longer than the buffer is
  // cut), from the receive batch or, when that is used up, from one recvmmsg
  // that waits at most the receive time-out for the first datagram. Nothing
  // received, the time-out included: UDPRead with errno.
  [[nodiscard]] common::Result<Received, device::DeviceError> recv_from(
      std::span<uint8_t> buffer) override;

  // Turns the fast paths on where the kernel has them: batched sends
  // (sendmmsg), UDP GSO (UDP_SEGMENT) and UDP GRO. Call before the socket is
  // shared. Without it every datagram is its own sendto.
  void enable_offloads();
  [[nodiscard]] bool batches_sends() const { return batch_sends_; }
  [[nodiscard]] bool segments_sends() const { return gso_.load(); }
  [[nodiscard]] bool coalesces_receives() const { return gro_; }

  // With offloads: one sendmmsg (several when more than 64 messages), runs
  // of equal-sized datagrams (the last may be shorter) that lie end to end in
  // memory going as one UDP GSO message. A message the kernel refuses goes
  // again as single datagrams (and an EIO turns GSO off: the route's device
  // cannot segment). Without offloads: UDPSocket's one send_to each.
  uint32_t send_batch(std::span<const std::span<const uint8_t>> datagrams,
                      const common::SocketAddress& destination) override;

  [[nodiscard]] bool has_buffered() const override;

  // shutdown in both directions; the descriptor stays open. Receives fail
  // with UDPRead(ESHUTDOWN) from then on.
  void stop() override;

 private:
  DirectUdpSocket(int32_t fd, uint8_t family);

  const int32_t fd_;
  const uint8_t family_;  // 4 or 6
  std::atomic<bool> stopped_{false};
  bool batch_sends_ = false;
  bool gro_ = false;
  std::atomic<bool> gso_{false};
  // Datagrams left in the receive batch, plus one while more_.
  std::atomic<uint32_t> buffered_{0};
  // With offloads: the last receive filled the batch, so the next one looks
  // for more without waiting (the receiver's thread only).
  bool more_ = false;
  struct ReceiveBatch;
  common::Mutex<std::unique_ptr<ReceiveBatch>> receive_batch_;  // made on first receive
};

}  // namespace glenwick::device_unix
