/*
 * Gives the peer timers a periodic thread whose one scratch buffer is allocated before the loop
 * and reused, so a pass does not allocate it again.
 */
#include "pq_glenwick/src/device_unix/peer_timers_thread.h"

#include <algorithm>
#include <vector>

#include "pq_glenwick/src/device_unix/maintenance_threads.h"

namespace glenwick::device_unix {

void peer_timers_thread(const SharedDevice& device, common::Millis period) {
  std::vector<uint8_t> scratch(65535);
  run_periodic(device, "peer_timers", true, period, [&scratch](const device::Device& d) {
    std::fill(scratch.begin(), scratch.end(), uint8_t{0});
    d.peer_timers_tick(scratch);
  });
}

}  // namespace glenwick::device_unix
