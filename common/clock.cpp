#include "common/clock.h"

#include <ctime>

namespace common {
namespace {
Nanos read(clockid_t id) {
  struct timespec ts {};
  clock_gettime(id, &ts);
  return Nanos(int64_t(ts.tv_sec) * 1'000'000'000 + int64_t(ts.tv_nsec));
}
}  // namespace

MonoTime SystemClock::now() const { return read(CLOCK_MONOTONIC); }
WallTime SystemClock::wall_now() const { return read(CLOCK_REALTIME); }

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace common
