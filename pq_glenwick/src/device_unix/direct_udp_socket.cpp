/*
 * Moves datagrams through one UDP socket, singly or in batches. Receiving keeps a ReceiveBatch:
 * recv_from refills it with one recvmmsg when its pieces are used up, cuts coalesced slots with
 * split_gro_slot and hands out one piece per call under the receive lock. Sending goes through
 * next_send, which groups adjacent equal-sized datagrams, and send_batch, which passes the groups
 * to sendmmsg and falls back to single datagrams when a group is refused. enable_offloads writes
 * plain fields that both paths read without a lock, so it has to come before any concurrent use.
 */
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "pq_glenwick/src/device_unix/system_address.h"

// Older C library headers lack them; the values are the kernel's
// (<linux/udp.h>).
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace glenwick::device_unix {

using device::DeviceError;

namespace {

constexpr size_t kMaxMessages = 64;
// The two options differ in type: UDP_SEGMENT takes a 16-bit size when sending, while UDP_GRO
// reports an int when receiving.
constexpr size_t kGsoControl = CMSG_SPACE(sizeof(uint16_t));
constexpr size_t kGroControl = CMSG_SPACE(sizeof(int));

}  // namespace

// Skips empty datagrams from `from` on, then extends the run while the next datagram qualifies.
// With gso and sizes 1200, 1200, 500, 1200 lying end to end, the first call gives count 3 and 2900
// bytes, and the next run starts at index 3. Count 0 is the end mark that callers loop on.
SendMessage next_send(std::span<const std::span<const uint8_t>> datagrams, size_t from, bool gso) {
  size_t i = from;
  while (i < datagrams.size() && datagrams[i].empty()) ++i;
  if (i >= datagrams.size()) return SendMessage{datagrams.size(), 0, 0};
  SendMessage m{i, 1, datagrams[i].size()};
  const size_t size = datagrams[i].size();
  while (gso && i + m.count < datagrams.size()) {
    const std::span<const uint8_t> next = datagrams[i + m.count];
    const std::span<const uint8_t> previous = datagrams[i + m.count - 1];
    // The kernel cuts a run at fixed multiples of the first size, so only its last datagram may be
    // shorter; testing the previous length ends the run right after a short one. The data must be
    // contiguous because the message gets a single iovec.
    if (next.empty() || next.size() > size || previous.size() != size ||
        next.data() != previous.data() + previous.size() || m.count >= kMaxGsoSegments ||
        m.bytes + next.size() > kMaxGsoBytes) {
      break;
    }
    ++m.count;
    m.bytes += next.size();
  }
  return m;
}

std::vector<SendMessage> plan_sends(std::span<const std::span<const uint8_t>> datagrams, bool gso) {
  std::vector<SendMessage> plan;
  // Continuing from m.first + m.count also steps over the empty datagrams that next_send skipped:
  // with an empty datagram at 0 and a full one at 1, the first message has first 1 and the next
  // search starts at 2.
  for (SendMessage m = next_send(datagrams, 0, gso); m.count != 0;
       m = next_send(datagrams, m.first + m.count, gso)) {
    plan.push_back(m);
  }
  return plan;
}

// Slots for one recvmmsg. Each slot takes the largest datagram; the memory is
// left uninitialised, so only the pages that datagrams reach are used.
struct DirectUdpSocket::ReceiveBatch {
  static constexpr size_t kSlot = 65535;
  std::unique_ptr<uint8_t[]> data{new uint8_t[kReceiveBatch * kSlot]};
  std::array<mmsghdr, kReceiveBatch> messages{};
  std::array<iovec, kReceiveBatch> vectors{};
  std::array<sockaddr_storage, kReceiveBatch> sources{};
  std::array<std::array<uint8_t, kGroControl>, kReceiveBatch> controls{};
  // The datagrams of the last recvmmsg, a GRO slot cut into its pieces.
  struct Piece {
    // Index of the slot in messages, sources and data; the piece's bytes begin at slot * kSlot +
    // offset.
    uint32_t slot = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  std::vector<Piece> pieces;
  uint32_t next = 0;  // the next piece to hand out
  // The last source handed out, as the system wrote it and as ours.
  sockaddr_storage last_raw{};
  socklen_t last_source_length = 0;
  // Empty until the first datagram, which forces recv_from to convert that first address and fill
  // all three cached values.
  std::optional<common::SocketAddress> last_source;
};

common::Result<std::shared_ptr<DirectUdpSocket>, DeviceError> DirectUdpSocket::open(
    const common::SocketAddress& bind_address) {
  const int domain = bind_address.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return common::fail(DeviceError::socket(device::errno_string(errno)));
  // Owned from here: every early return below closes it.
  std::shared_ptr<DirectUdpSocket> socket = adopt(fd, bind_address.is_v4() ? 4 : 6);
  // An IPv6 wildcard bind without this option can claim the IPv4 port as well and collide with an
  // IPv4 socket on the same port. It has to be set before bind, since Linux refuses the change
  // afterwards.
  if (domain == AF_INET6) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
      return common::fail(DeviceError::set_sock_opt(device::errno_string(errno)));
    }
  }
  if (auto done = socket->set_receive_timeout(); !done) return common::fail(done.error());
  if (auto done = socket->bind(bind_address); !done) return common::fail(done.error());
  return socket;
}

std::shared_ptr<DirectUdpSocket> DirectUdpSocket::adopt(int32_t fd, uint8_t family) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<DirectUdpSocket>(new DirectUdpSocket(fd, family));
}

DirectUdpSocket::DirectUdpSocket(int32_t fd, uint8_t family) : fd_(fd), family_(family) {}

DirectUdpSocket::~DirectUdpSocket() { ::close(fd_); }

common::Result<void, DeviceError> DirectUdpSocket::set_receive_timeout() {
  timeval timeout{};
  timeout.tv_sec = 0;
  // 100 ms becomes 100,000 microseconds. tv_usec must stay below 1,000,000, so kReceiveTimeoutMs
  // has to stay below 1000 while tv_sec is 0.
  timeout.tv_usec = kReceiveTimeoutMs * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    return common::fail(DeviceError::set_sock_opt(device::errno_string(errno)));
  }
  return {};
}

common::Result<void, DeviceError> DirectUdpSocket::bind(const common::SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = to_system(address, storage);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return common::fail(DeviceError::bind(device::errno_string(errno)));
  }
  return {};
}

common::Result<common::SocketAddress, DeviceError> DirectUdpSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return common::fail(DeviceError::get_sock_name(device::errno_string(errno)));
  }
  return from_system(storage);
}

uint32_t DirectUdpSocket::send_to(std::span<const uint8_t> datagram,
                                  const common::SocketAddress& destination) {
  if (datagram.empty() || destination.is_v4() != (family_ == 4)) return 0;
  sockaddr_storage storage{};
  const socklen_t length = to_system(destination, storage);
  const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&storage), length);
  return sent < 0 ? 0 : static_cast<uint32_t>(sent);
}

common::Result<device::UDPSocket::Received, DeviceError> DirectUdpSocket::recv_from(
    std::span<uint8_t> buffer) {
  // The lock is held through the blocking recvmmsg as well as the copy, so a second receiver would
  // wait for the first one to finish.
  auto guard = receive_batch_.lock();
  if (!*guard) *guard = std::make_unique<ReceiveBatch>();
  ReceiveBatch& batch = **guard;
  if (batch.next >= batch.pieces.size()) {
    batch.pieces.clear();
    batch.next = 0;
    for (uint32_t i = 0; i < kReceiveBatch; ++i) {
      batch.vectors[i] = {batch.data.get() + i * ReceiveBatch::kSlot, ReceiveBatch::kSlot};
      // The kernel overwrites the name and control lengths on each receive, so the headers are
      // rebuilt every time; a leftover short msg_namelen would cut the next source address.
      batch.messages[i] = {};
      batch.messages[i].msg_hdr.msg_iov = &batch.vectors[i];
      batch.messages[i].msg_hdr.msg_iovlen = 1;
      batch.messages[i].msg_hdr.msg_name = &batch.sources[i];
      batch.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      if (gro_) {
        batch.messages[i].msg_hdr.msg_control = batch.controls[i].data();
        batch.messages[i].msg_hdr.msg_controllen = kGroControl;
      }
    }
    // Waits (at most the receive time-out) for the first datagram only; after
    // a full batch more may be waiting, and the caller was told not to wait.
    const int flags = more_ ? MSG_DONTWAIT : MSG_WAITFORONE;
    // Cleared before the call, so that when a non-blocking receive finds nothing, the following
    // one waits with the normal time-out again.
    more_ = false;
    const int n = ::recvmmsg(fd_, batch.messages.data(), kReceiveBatch, flags, nullptr);
    if (n < 0) {
      // A time-out ends up here too. Storing 0 removes the extra one that a full batch had added,
      // so has_buffered() turns false.
      buffered_.store(0);
      return common::fail(DeviceError::udp_read(errno));
    }
    // Fewer than 16 messages means the queue ran dry, so only a full batch is worth a follow-up
    // receive without waiting.
    more_ = batch_sends_ && static_cast<uint32_t>(n) == kReceiveBatch;
    // A stopped socket reads as empty at once, with no sender.
    if (stopped_.load()) return common::fail(DeviceError::udp_read(ESHUTDOWN));
    if (n == 0) return common::fail(DeviceError::udp_read(EAGAIN));
    for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) {
      const uint32_t length = batch.messages[i].msg_len;
      uint32_t segment = 0;
      if (gro_) {
        msghdr& h = batch.messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
              c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int value = 0;
            std::memcpy(&value, CMSG_DATA(c), sizeof(value));
            if (value > 0) segment = static_cast<uint32_t>(value);
          }
        }
      }
      // A 3000-byte slot with segment 1200 gives the pieces (0, 1200), (1200, 1200) and (2400,
      // 600). A zero-length datagram still gives one piece, so pieces cannot be empty once n is at
      // least 1, and the indexing below relies on that.
      split_gro_slot(length, segment, [&](uint32_t offset, uint32_t piece) {
        batch.pieces.push_back({i, offset, piece});
      });
    }
  }
  const ReceiveBatch::Piece piece = batch.pieces[batch.next++];
  // After the last of 16 pieces from a full batch this stores 0 + 1, so has_buffered() stays true
  // and the caller is led back to the non-blocking receive.
  buffered_.store(static_cast<uint32_t>(batch.pieces.size()) - batch.next + (more_ ? 1 : 0));
  const size_t length = std::min<size_t>(piece.length, buffer.size());
  std::memcpy(buffer.data(), batch.data.get() + piece.slot * ReceiveBatch::kSlot + piece.offset,
              length);
  // A batch mostly comes from one sender: its address is read once.
  const sockaddr_storage& source = batch.sources[piece.slot];
  // The length the kernel wrote for this slot. Comparing only that many bytes keeps stale bytes
  // behind a shorter address out of the test.
  const socklen_t source_length = batch.messages[piece.slot].msg_hdr.msg_namelen;
  if (!batch.last_source || source_length != batch.last_source_length ||
      std::memcmp(&source, &batch.last_raw, source_length) != 0) {
    batch.last_raw = source;
    batch.last_source_length = source_length;
    batch.last_source = from_system(source);
  }
  return Received{static_cast<uint32_t>(length), *batch.last_source};
}

// Reads the atomic instead of the batch, so it never waits for the lock that a blocked recv_from
// is holding.
bool DirectUdpSocket::has_buffered() const { return buffered_.load() > 0; }

void DirectUdpSocket::enable_offloads() {
  batch_sends_ = true;
  const int zero = 0;
  // Segment size 0 leaves plain sends unsegmented, so this call only tests whether the kernel
  // knows the option; the real size travels with each message in send_batch.
  gso_.store(::setsockopt(fd_, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0);
  const int one = 1;
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
}

// On the batched path, plans up to 64 messages, sends them and plans again behind the last one
// accepted. The result counts datagrams, not messages or bytes; empty and refused ones are missing
// from it.
uint32_t DirectUdpSocket::send_batch(std::span<const std::span<const uint8_t>> datagrams,
                                     const common::SocketAddress& destination) {
  if (!batch_sends_) return UDPSocket::send_batch(datagrams, destination);
  if (destination.is_v4() != (family_ == 4)) return 0;
  sockaddr_storage storage{};
  const socklen_t address_length = to_system(destination, storage);

  uint32_t sent = 0;
  // One sendmmsg's messages at a time: no list is made for a burst. The
  // arrays are left unset (about 6 KiB, a lone packet's send would clear it
  // all): send_plan sets each entry it hands to the kernel.
  std::array<SendMessage, kMaxMessages> plan;
  std::array<mmsghdr, kMaxMessages> messages;
  std::array<iovec, kMaxMessages> vectors;
  std::array<std::array<uint8_t, kGsoControl>, kMaxMessages> controls;
  int err = 0;
  // Sends plan[0, count): how many messages went (0: the first failed, with
  // `err`).
  const auto send_plan = [&](size_t count) -> size_t {
    for (size_t k = 0; k < count; ++k) {
      const SendMessage& m = plan[k];
      vectors[k] = {const_cast<uint8_t*>(datagrams[m.first].data()), m.bytes};
      messages[k] = {};
      msghdr& h = messages[k].msg_hdr;
      h.msg_name = &storage;
      h.msg_namelen = address_length;
      h.msg_iov = &vectors[k];
      h.msg_iovlen = 1;
      if (m.count > 1) {
        h.msg_control = controls[k].data();
        h.msg_controllen = kGsoControl;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // A run of two or more holds at most 65000 bytes, so its first size fits in 16 bits. For
        // 1200, 1200, 500 the message carries 2900 bytes with segment 1200, and the kernel
        // restores the three datagrams.
        const auto segment = static_cast<uint16_t>(datagrams[m.first].size());
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      }
    }
    // sendmmsg may accept only the leading messages and reports an error only when the first one
    // fails, so err has a meaning only when this returns 0.
    const int n = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), 0);
    err = errno;
    return n > 0 ? static_cast<size_t>(n) : 0;
  };
  for (size_t from = 0;;) {
    // Read anew each round, so once an EIO has cleared gso_ the rest of the burst is planned as
    // single datagrams.
    const bool gso = gso_.load();
    size_t count = 0;
    for (SendMessage m = next_send(datagrams, from, gso); m.count != 0 && count < kMaxMessages;
         m = next_send(datagrams, m.first + m.count, gso)) {
      plan[count++] = m;
    }
    if (count == 0) break;
    const size_t n = send_plan(count);
    if (n > 0) {
      for (size_t k = 0; k < n; ++k) sent += static_cast<uint32_t>(plan[k].count);
      // If 10 of 64 messages went out, planning resumes behind the tenth. The refused eleventh
      // becomes plan[0] of the next round, where its error shows up.
      from = plan[n - 1].first + plan[n - 1].count;
      continue;
    }
    // The first message failed: single datagrams for a GSO run, else it is
    // dropped as a failed sendto would be.
    const SendMessage failed = plan[0];
    if (failed.count > 1) {
      if (err == EIO) gso_.store(false);
      for (size_t k = 0; k < failed.count; ++k) {
        // Count 1 makes send_plan leave out the segment size. Each resend adds 0 or 1 to sent, and
        // a datagram that fails again is passed over.
        plan[0] = {failed.first + k, 1, datagrams[failed.first + k].size()};
        sent += static_cast<uint32_t>(send_plan(1));
      }
    }
    // Moves past the failed message whatever the resends achieved, so a lasting error cannot keep
    // the loop on the same datagram.
    from = failed.first + failed.count;
  }
  return sent;
}

void DirectUdpSocket::stop() {
  // Set before shutdown wakes a blocked receiver, so that a receive ended by the shutdown already
  // finds the flag and reports ESHUTDOWN.
  stopped_.store(true);
  (void)::shutdown(fd_, SHUT_RDWR);
}

}  // namespace glenwick::device_unix
