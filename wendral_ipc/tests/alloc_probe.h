#pragma once
// Test-only: observes heap allocations made through operator new while a probe
// is alive, so a test can show that a path allocates nothing large. This test
// binary replaces the global operator new/delete (alloc_probe.cpp).

#include <cstddef>

namespace wendral::ipc::testing {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  // The largest single request since the probe was made.
  [[nodiscard]] size_t largest() const;
  // The most memory held at one time through operator new since the probe was
  // made, counting only what was allocated meanwhile (approximately: a release
  // of an older block lowers the count too).
  [[nodiscard]] size_t peak() const;
};

}  // namespace wendral::ipc::testing
