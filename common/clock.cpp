#include "common/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// With a 32-bit time_t every clock read fails after 2038-01-19 (EOVERFLOW). The
// build defines _TIME_BITS=64 for every target; this keeps it from going unnoticed.
static_assert(sizeof(std::time_t) == 8, "time_t must be 64 bits (build with _TIME_BITS=64)");
static_assert(sizeof(timespec::tv_sec) == 8, "timespec must hold 64-bit seconds");

namespace common {
namespace {
Nanos read(clockid_t id) {
  struct timespec ts {};
  if (::clock_gettime(id, &ts) != 0) {
    // Only a clock the kernel does not have fails here; going on with a
    // zero time would stamp handshakes and logs with 1970.
    const int err = errno;
    std::fprintf(stderr, "clock_gettime(%d) failed: %s\n", int(id), std::strerror(err));
    std::abort();
  }
  return Nanos(int64_t(ts.tv_sec) * 1'000'000'000 + int64_t(ts.tv_nsec));
}
}  // namespace

MonoTime SystemClock::now() const { return read(CLOCK_MONOTONIC); }
WallTime SystemClock::wall_now() const { return read(CLOCK_REALTIME); }

SystemClock& SystemClock::instance() {
  // Never destroyed: threads that are never joined read it until the process ends.
  static auto* const clock = new SystemClock();
  return *clock;
}

}  // namespace common
