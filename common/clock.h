#pragma once
// Time as the rest of the code sees it. Protocol logic never asks the OS for
// the time: it gets a Clock and asks it. Values are 64-bit durations since an
// arbitrary monotonic origin (mono) or since the Unix epoch (wall).
//
// No time_t, timespec or timeval crosses one of our interfaces: on 32-bit ARM
// our code is built with a 64-bit time_t, while libraries of the distribution
// (OpenSSL, libcurl, libsodium, libstdc++'s system_clock) may still use a
// 32-bit one. Read time through a Clock; hand libraries durations in integer
// units.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace common {

using Nanos = std::chrono::nanoseconds;    // 64-bit on every target
using Millis = std::chrono::milliseconds;  // 64-bit on every target
using Seconds = std::chrono::seconds;

// A point on the monotonic clock, as a duration since its origin.
using MonoTime = Nanos;
// A point on the wall clock, as a duration since 1970-01-01T00:00:00Z.
using WallTime = Nanos;

// Thread-safe: any thread may call any method.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual MonoTime now() const = 0;
  [[nodiscard]] virtual WallTime wall_now() const = 0;
};

// The process's real clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
class SystemClock final : public Clock {
 public:
  MonoTime now() const override;
  WallTime wall_now() const override;
  // A shared instance; stateless, so sharing it is harmless.
  static SystemClock& instance();
};

// A clock that moves only when a test moves it. Both readings advance together.
// Thread-safe (atomics).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(MonoTime start = Seconds(1000),
                     WallTime wall_start = Seconds(1'700'000'000))
      : mono_(start.count()), wall_(wall_start.count()) {}

  MonoTime now() const override { return Nanos(mono_.load()); }
  WallTime wall_now() const override { return Nanos(wall_.load()); }

  void advance(Nanos d) {
    mono_ += d.count();
    wall_ += d.count();
  }
  void set_wall(WallTime t) { wall_ = t.count(); }

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> wall_;
};

}  // namespace common
