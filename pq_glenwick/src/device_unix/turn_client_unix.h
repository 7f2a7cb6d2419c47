#pragma once
// The TURN platform on the host: a private asio runtime with one thread named
// "turn_rt", a UDP socket bound to 0.0.0.0:0 (with the listen sockets'
// receive buffer) and the protocol state of device/turn_client.h behind one
// lock. The thread that waits for the allocation, and then the device thread
// that receives (recv_from), read the server's datagrams themselves, the
// latter up to 32 with one system call, handed out one per call
// (has_buffered says that more wait); turn_rt runs retransmissions,
// refreshes and permission renewals and reads what came while no thread
// waited (its Data indications wait in a bounded queue). Send indications
// go out on the calling thread, never waiting for the server.
//
// Threads that call a client: recv_from, the relayed UDP handler thread
// alone; send_to, the interface-handler threads, the heartbeat thread, the
// handshake worker and the relayed UDP handler thread itself (handshake
// answers, probe replies, and what its TUN writes drew from the host at
// once: an echo reply, a TCP acknowledgement), always between two
// recv_from calls, never inside one; close, the thread that ends the
// relayed transport; the timer's tick, turn_rt; has_buffered, any thread
// (an atomic the lock's holders keep). The client's one lock guards the
// protocol state, the queue, the receive batch, the count of waiting
// readers, the closed mark and the read buffer; the socket is read only under it, so
// datagrams are handled in the order they came, and no system call that
// sends is made under it. It is a leaf: no thread takes another lock while
// holding it, so a send from the receiving thread cannot meet its own
// receive.

#include <memory>

#include "pq_glenwick/src/device/turn_relay.h"

namespace glenwick::device_unix {

// Makes allocations with the system clock and random source. Stateless; one
// can serve every record.
class UnixTurnAllocator final : public device::TurnAllocator {
 public:
  // Logs "Alloc failed: {}" (Error) with the client's reason when the
  // server refuses or does not answer in time.
  [[nodiscard]] common::Result<device::TurnAllocation> allocate(
      const common::SocketAddress& server, const std::string& username,
      const common::SecretBytes& password, const device::TurnTimings& timings) override;
};

}  // namespace glenwick::device_unix
