#pragma once
// What the outbound and telemetry monitors share: their back-off values and
// the wait that polls a stop flag. Time comes from the injected clock and
// passes through the injected sleep, so tests drive both without waiting.

#include <functional>

#include "common/clock.h"
#include "daemon/src/session/outbound_channel.h"

namespace wendral::events {

struct QueueMonitorTiming {
  common::Nanos initial = common::Millis(500);
  common::Nanos step = common::Seconds(1);
  common::Nanos maximum = common::Seconds(60);
  common::Nanos poll = common::Millis(200);  // how often a wait reads the stop flag
  const common::Clock* clock = &common::SystemClock::instance();
  std::function<void(common::Nanos)> sleep;  // empty: the thread sleeps

  // The interval after one more failure: interval + step, at most maximum.
  [[nodiscard]] common::Nanos after_failure(common::Nanos interval) const {
    return interval + step < maximum ? interval + step : maximum;
  }
  void pause(common::Nanos d) const;
};

// Waits until `interval` has passed, reading the stop flag after every poll
// sleep: true as soon as it is found set, false when the interval ran out. A
// wait thus lasts the interval rounded up to whole polls.
[[nodiscard]] bool wait_for_stop(const QueueMonitorTiming& timing, common::Nanos interval,
                                 session::StopFlag& stop);

}  // namespace wendral::events
