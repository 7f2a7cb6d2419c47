#pragma once
// Handshake messages off the data path. A post-quantum initiation costs its
// responder about as much CPU as a thousand data packets (the McEliece
// decapsulation that finds its sender alone is most of it); handled on the
// receive thread, each one would hold up the decryption of every packet
// behind it. With a queue installed (Device::set_handshake_queue), the receive
// pass verifies a handshake message as before (mac1, the load check and its
// cookie replies, fragment reassembly), copies it into this bounded queue and
// goes on with the next datagram; one worker thread handles the messages in
// arrival order. A message that finds the queue full is answered like one
// that arrives under load: with a cookie reply, so its sender retries with
// mac2 later, and the data path never waits. Data packets never enter the
// queue.
//
// Threads: the UDP handler threads push, the handshake worker pops; every
// method locks (common::BoundedQueue). The worker holds the device lock
// shared for each message.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bounded_queue.h"
#include "common/clock.h"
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

  explicit HandshakeQueue(size_t capacity = kDefaultCapacity) : jobs_(capacity) {}

  // False when the queue is full (counted in overflows()).
  [[nodiscard]] bool push(HandshakeJob job);
  // The oldest message, waiting at most `wait`.
  [[nodiscard]] std::optional<HandshakeJob> pop(common::Nanos wait) { return jobs_.pop_for(wait); }
  [[nodiscard]] size_t size() const { return jobs_.size(); }
  [[nodiscard]] size_t capacity() const { return jobs_.capacity(); }
  // Messages turned away because the queue was full.
  [[nodiscard]] uint64_t overflows() const { return overflows_.load(); }

 private:
  common::BoundedQueue<HandshakeJob> jobs_;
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
