#pragma once
// The device's four maintenance threads, started in this order: rate_limiter
// (resets the handshake rate limiter every second), ip_detection (keeps the
// host's outbound IPv4 address current, every 250 ms), peer_timers (the peer
// timer tick, every 250 ms; peer_timers_thread.h) and global_keepalive (the
// keep-alive check, every 250 ms); and the probe of the host's outbound IPv4
// address.
//
// Threads: each body runs on its own worker; each pass holds the device lock
// shared for its duty and sleeps without it.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/result.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/device_unix/device_worker.h"

namespace glenwick::device_unix {

// The loop of every maintenance thread: logs "THREAD MGMT: Started
// register_timers - {name}" (unless `announce` is false), then runs `duty`
// under the shared device lock once per `period` until it finds the device
// stopped, and logs "Shutting down {name} thread".
void run_periodic(const SharedDevice& device, std::string_view name, bool announce,
                  common::Millis period, const std::function<void(const device::Device&)>& duty);

void rate_limiter_thread(const SharedDevice& device,
                         common::Millis period = std::chrono::seconds(1));
void ip_detection_thread(const SharedDevice& device,
                         common::Millis period = std::chrono::milliseconds(250));
void global_keepalive_thread(const SharedDevice& device,
                             common::Millis period = std::chrono::milliseconds(250));

// Starts the four threads for `context`'s device, in order. Error:
// Other("failed to spawn thread"), with the threads started before it running.
[[nodiscard]] common::Result<void, device::DeviceError> register_timers(
    const DeviceContext& context);

// The local IPv4 address the host would send from to 10.254.254.254 (a
// connected UDP socket; nothing is sent); none without a route, without an
// IPv4 address or on any error.
[[nodiscard]] std::optional<common::IpAddress> get_local_ipv4();

}  // namespace glenwick::device_unix
