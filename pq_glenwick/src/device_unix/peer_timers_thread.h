#pragma once
// The device's peer_timers worker thread.

#include <atomic>
#include <chrono>
#include <memory>

#include "common/clock.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/device.h"

namespace glenwick::device_unix {

// Thread body: one Device::peer_timers_tick every `period` (250 ms in the
// device), each under the device lock taken shared, with one 65535-byte
// scratch buffer for all passes. Returns within one period after `exit` is set
// or the device stops running, and logs that it stopped. Exceptions (which
// only an allocation failure could raise) end the thread after a log line.
void peer_timers_thread(std::shared_ptr<common::RwLock<device::Device>> device,
                        std::shared_ptr<const std::atomic<bool>> exit,
                        common::Millis period = std::chrono::milliseconds(250));

}  // namespace glenwick::device_unix
