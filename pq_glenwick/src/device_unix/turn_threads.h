#pragma once
// The threads of the TURN side: the heartbeat, which sends "turnping" to the
// device's own relayed address every second (the datagram crosses the relay
// and comes back, so the receive path sees the relay alive), and the close
// thread that ends a TURN-side transport when TURN is switched off.
//
// Threads: each body runs on its own thread, started by the text API's
// enable_turn through UnixApiHost; the heartbeat takes the device lock
// shared only to copy the relayed address, never while sending.

#include <atomic>
#include <memory>

#include "common/sync.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/udp_socket.h"

namespace glenwick::device_unix {

// The heartbeat payload.
inline constexpr std::string_view kTurnPing = "turnping";

// Until `exit_flag` reads true (checked before the first pass and after each
// one; a pass sleeps 1 s): sends "turnping" through `transport` to the
// device's relayed_ip:relayed_port when the device has a relayed address.
void turn_heartbeat_thread(std::shared_ptr<const std::atomic<bool>> exit_flag,
                           std::shared_ptr<const common::RwLock<device::Device>> device,
                           std::shared_ptr<device::UDPSocket> transport);

// Stops `transport` (a relayed one closes its relay, a direct one is shut
// down) and lets it go.
void turn_close_thread(std::shared_ptr<device::UDPSocket> transport);

}  // namespace glenwick::device_unix
