#pragma once
// The capstones' step timings.

#include <chrono>

namespace wendral {

// Milliseconds from `start` until now, with the fraction.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace wendral
