#pragma once
// The TURN platform on the host: a private asio runtime with one thread named
// "turn_rt", a UDP socket bound to 0.0.0.0:0 and the protocol state of
// device/turn_client.h behind one lock. The runtime's thread reads the
// server's datagrams and runs retransmissions, refreshes and permission
// renewals; device threads send (Send indications go out on the calling
// thread, never waiting for the server) and receive Data indications from a
// bounded queue.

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
