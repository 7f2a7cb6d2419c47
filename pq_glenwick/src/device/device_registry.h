#pragma once
// The device registry: one live-thread counter per running device, so that a
// device handle's teardown can wait until every worker of its device has
// ended. A device's index is the position of its entry. Each worker is counted
// in (device_thread_started) before its thread exists and counts itself out
// (device_thread_exited) as its last step, so a count of 0 during teardown
// means every started worker has ended.
//
// Thread-safe: every method takes the registry's one lock. Lock order: a
// thread may hold the device lock when it calls in, never the reverse.
// Process-wide in the daemon (process()); tests make their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/sync.h"

namespace glenwick::device {

class DeviceRegistry {
 public:
  // The process's registry, made on first use and never destroyed.
  [[nodiscard]] static const std::shared_ptr<DeviceRegistry>& process();

  // Appends a present entry with counter 0; its position is the new device's
  // index. Since release() drops trailing absent entries, an index can be
  // handed out again after its device is gone.
  [[nodiscard]] uint32_t register_device();

  // Adds 1 to (or subtracts 1 from) the counter of a present entry; an index
  // outside the list or an absent entry is ignored. The counter never goes
  // below 0.
  void device_thread_started(uint32_t index);
  void device_thread_exited(uint32_t index);

  // (index, counter) for a present entry, (0, 0) otherwise.
  [[nodiscard]] std::pair<uint32_t, uint32_t> device_thread_count(uint32_t index);

  // Marks the entry absent, then removes trailing absent entries, except the
  // entry at position 0.
  void release(uint32_t index);

 private:
  common::Mutex<std::vector<std::optional<uint32_t>>> entries_;
};

}  // namespace glenwick::device
