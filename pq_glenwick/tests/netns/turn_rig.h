#pragma once
// The TURN side of a tunnel rig's devices against a test's coturn: the test
// plays the relay manager (allocates into the device's record), then switches
// the relay on through the text API and gives the peer's relayed address.
// Shared by the namespace tests and the relay benchmark. Needs root.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/device/turn_client.h"
#include "pq_glenwick/tests/netns/coturn.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"

namespace glenwick::testing {

// Allocates on `server` with coturn's credentials into `end`'s TURN record
// (from inside its namespace); the relayed address.
[[nodiscard]] common::Result<common::SocketAddress> allocate_relay(
    const RigEnd& end, const CoturnSettings& coturn, const common::SocketAddress& server,
    const device::TurnTimings& timings = {});

// The lines of a set command that name `peer` (a known peer) for an address
// update: its public key and its certificate key. Empty when the peer's
// device has no key.
[[nodiscard]] std::string peer_lines(const RigEnd& peer);

// Through `end`'s text API: "enable_turn=true", "relay_protocol=udp", and
// `peer` (a known peer) at `peer_relayed` only. None on success, else the
// reply.
[[nodiscard]] std::optional<std::string> relay_to(const RigEnd& end, const RigEnd& peer,
                                                  const common::SocketAddress& peer_relayed);

// Threads of this process named "turn_rt" (one per TURN runtime).
[[nodiscard]] int turn_rt_threads();

// Waits until `ok` holds, checking every `step`, at most `limit`.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += step) {
    if (ok()) return true;
    std::this_thread::sleep_for(step);
  }
  return ok();
}

}  // namespace glenwick::testing
