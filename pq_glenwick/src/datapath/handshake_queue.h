#pragma once
// Handshake messages off the data path. A post-quantum initiation costs its
// responder about as much CPU as a thousand data packets (the McEliece
// decapsulation that finds its sender alone is most of it); handled on the
// receive thread, each one would hold up the decryption of every packet
// behind it. With a queue installed (Device::set_handshake_queue), the receive
// pass verifies a handshake message as before (mac1, the load check and its
// cookie replies, fragment reassembly), copies it into this bounded queue and
// goes on with the next datagram; one worker thread handles the messages in
// arrival order. A message that finds no room is answered like one that
// arrives under load: with a cookie reply, so its sender retries with mac2
// later, and the data path never waits. Data packets never enter the queue.
//
// Room is kept for senders that have proved their address: a quarter of the
// queue takes only messages whose mac2 is valid (their sender received our
// cookie at the address the message comes from), at most kPerAddress of
// them from one address at a time. So a flood from anywhere, even one from a
// sender that holds a cookie, cannot keep a real peer's retry out: under
// load that retry, with its mac2, finds the kept room.
//
// Threads: the UDP handler threads push, the handshake worker pops; every
// method takes the queue's own mutex (a leaf: no lock is taken under it, and
// a push asks for its proof outside it). The worker holds the device lock
// shared for each message.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/socket_address.h"
#include "common/sync.h"

namespace glenwick::device {

class Device;

// One verified handshake message (initiation or response, reassembled when it
// came in fragments) and where it came from.
struct HandshakeJob {
  common::SocketAddress source;
  bool relayed = false;  // came through the TURN relay
  std::vector<uint8_t> message;
};

class HandshakeQueue {
 public:
  // Enough for the load check's allowance of one second (the device-wide
  // limit of 100) with room to spare; 1.5 KB each at most.
  static constexpr size_t kDefaultCapacity = 256;
  // Messages with a valid mac2 one address may have in the kept room.
  static constexpr uint32_t kPerAddress = 2;

  // `capacity` messages, of which `kept` only for proved senders (by
  // default a quarter).
  explicit HandshakeQueue(size_t capacity = kDefaultCapacity)
      : HandshakeQueue(capacity, capacity / 4) {}
  HandshakeQueue(size_t capacity, size_t kept);

  // Queues `job` in the common room while it has space; else, when
  // `has_valid_mac2()` says so (asked only then: it costs a MAC over the
  // message), in the kept room, unless its address already has kPerAddress
  // messages there. False when neither takes it (counted in overflows());
  // `job` is then left as it was.
  template <class Proof>
  [[nodiscard]] bool push(HandshakeJob&& job, Proof&& has_valid_mac2) {
    if (push_to(job, false)) return true;
    if (has_valid_mac2() && push_to(job, true)) return true;
    overflows_.fetch_add(1);
    return false;
  }
  [[nodiscard]] bool push(HandshakeJob&& job) {
    return push(std::move(job), [] { return false; });
  }
  // The oldest message, waiting at most `wait`.
  [[nodiscard]] std::optional<HandshakeJob> pop(common::Nanos wait);
  [[nodiscard]] size_t size() const;
  [[nodiscard]] size_t capacity() const { return capacity_; }
  // Messages turned away for want of room.
  [[nodiscard]] uint64_t overflows() const { return overflows_.load(); }

 private:
  struct Waiting {
    HandshakeJob job;
    bool kept = false;  // took the kept room
  };
  // Queues `job` (moved from on success) in the common room or the kept one.
  bool push_to(HandshakeJob& job, bool kept);

  const size_t capacity_;
  const size_t kept_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Waiting> jobs_;      // guarded by mu_
  size_t kept_in_use_ = 0;        // guarded by mu_
  // Messages each address has in the kept room; at most kept_ entries.
  std::vector<std::pair<common::IpAddress, uint32_t>> kept_by_address_;  // guarded by mu_
  std::atomic<uint64_t> overflows_{0};
};

// Handles one queued message: the peer lookup, the tunnel's answer and what
// follows it, as the receive pass would have (Device::handle_handshake).
// Takes the device lock shared. `out` holds 65535 bytes.
void handle_handshake_job(const common::RwLock<Device>& device, const HandshakeJob& job,
                          std::span<uint8_t> out);

// Body of the handshake worker thread: handles messages from `queue` until
// the device stops running (looked at least every 100 ms).
void handshake_worker_thread(std::shared_ptr<const common::RwLock<Device>> device,
                             std::shared_ptr<HandshakeQueue> queue);

}  // namespace glenwick::device
