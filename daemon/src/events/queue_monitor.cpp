/*
 * Cuts a monitor's wait into short sleeps so that a stop request is noticed within about one poll,
 * not after the whole back-off.
 */
#include "daemon/src/events/queue_monitor.h"

#include <thread>

namespace wendral::events {

void QueueMonitorTiming::pause(common::Nanos d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);  // resumed after a signal by the library
  }
}

bool wait_for_stop(const QueueMonitorTiming& timing, common::Nanos interval,
                   session::StopFlag& stop) {
  const common::WallTime deadline = timing.clock->wall_now() + interval;
  // An interval of 500 ms with a 200 ms poll sleeps three times, 600 ms in all.
  while (timing.clock->wall_now() < deadline) {
    timing.pause(timing.poll);
    if (*stop.lock()) return true;
  }
  return false;
}

}  // namespace wendral::events
