#pragma once
// The device's peer_timers worker thread.

#include <chrono>

#include "common/clock.h"
#include "pq_glenwick/src/device_unix/device_worker.h"

namespace glenwick::device_unix {

// Thread body: one Device::peer_timers_tick every `period` (250 ms in the
// device), each under the device lock taken shared, with one 65535-byte
// scratch buffer zeroed before each pass. Returns within one period after the
// device stops running, with the start and shutdown lines of every
// maintenance thread (run_periodic).
void peer_timers_thread(const SharedDevice& device,
                        common::Millis period = std::chrono::milliseconds(250));

}  // namespace glenwick::device_unix
