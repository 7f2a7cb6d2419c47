#include "pq_glenwick/src/device_unix/peer_timers_thread.h"

#include <exception>
#include <thread>
#include <vector>

#include "common/log.h"

namespace glenwick::device_unix {

namespace {
constexpr std::string_view kTarget = "glenwick::device_unix";
}  // namespace

void peer_timers_thread(std::shared_ptr<common::RwLock<device::Device>> device,
                        std::shared_ptr<const std::atomic<bool>> exit, common::Millis period) {
  try {
    std::vector<uint8_t> scratch(65535);
    while (!exit->load()) {
      {
        auto d = device->read();
        if (!d->running()) break;
        d->peer_timers_tick(scratch);
      }
      std::this_thread::sleep_for(period);
    }
  } catch (const std::exception& e) {
    common::log::error(kTarget, "peer_timers thread failed: {}", e.what());
    return;
  }
  common::log::debug(kTarget, "peer_timers thread stopped");
}

}  // namespace glenwick::device_unix
