/*
 * Bodies for two threads that share one transport: a loop that sends a small datagram to the
 * device's own relayed address, and a single stop call. The loop polls its flag, so nothing wakes
 * it early.
 */
#include "pq_glenwick/src/device_unix/turn_threads.h"

#include <thread>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device_unix {
namespace {

constexpr auto kPeriod = std::chrono::seconds(1);

}  // namespace

void turn_heartbeat_thread(std::shared_ptr<const std::atomic<bool>> exit_flag,
                           std::shared_ptr<const common::RwLock<device::Device>> device,
                           std::shared_ptr<device::UDPSocket> transport) {
  while (!exit_flag->load()) {
    // A flag set during this sleep is read only after the pass, so one more ping may still go out.
    std::this_thread::sleep_for(kPeriod);
    std::optional<common::IpAddress> ip;
    uint16_t port = 0;
    {
      // Read afresh each pass, so a changed relayed address is used from the next ping on.
      auto d = device->read();
      ip = *d->relayed_ip().read();
      port = *d->relayed_port().read();
    }
    if (!ip) continue;
    const common::SocketAddress destination(*ip, port);
    common::log::debug(device::kDeviceTarget, "Turn heartbeat | Our turn address is {}",
                       destination);
    (void)transport->send_to(common::as_bytes(kTurnPing), destination);
  }
  common::log::debug(device::kDeviceTarget,
                     "Shutting down turn heartbeat thread - exit flag set true");
}

void turn_close_thread(std::shared_ptr<device::UDPSocket> transport) { transport->stop(); }

}  // namespace glenwick::device_unix
