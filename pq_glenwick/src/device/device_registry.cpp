/*
 * Keeps the worker counters in a vector of optionals under one lock, where an empty slot stands
 * for a released device. Counting calls on such a slot do nothing.
 */
#include "pq_glenwick/src/device/device_registry.h"

namespace glenwick::device {

const std::shared_ptr<DeviceRegistry>& DeviceRegistry::process() {
  // Never destroyed: detached workers may still count out while the process exits.
  static const auto* const registry =
      new std::shared_ptr<DeviceRegistry>(std::make_shared<DeviceRegistry>());
  return *registry;
}

uint32_t DeviceRegistry::register_device() {
  auto entries = entries_.lock();
  entries->emplace_back(0);
  return static_cast<uint32_t>(entries->size() - 1);
}

void DeviceRegistry::device_thread_started(uint32_t index) {
  auto entries = entries_.lock();
  if (index < entries->size() && (*entries)[index]) ++*(*entries)[index];
}

void DeviceRegistry::device_thread_exited(uint32_t index) {
  auto entries = entries_.lock();
  // The counter is unsigned, so subtracting at 0 would wrap to a huge count.
  if (index < entries->size() && (*entries)[index] && *(*entries)[index] > 0) {
    --*(*entries)[index];
  }
}

std::pair<uint32_t, uint32_t> DeviceRegistry::device_thread_count(uint32_t index) {
  auto entries = entries_.lock();
  if (index < entries->size() && (*entries)[index]) return {index, *(*entries)[index]};
  return {0, 0};
}

// With devices 0, 1 and 2, releasing 1 leaves an empty slot so that 2 keeps its index; releasing 2
// then drops both, and the next device gets 1.
void DeviceRegistry::release(uint32_t index) {
  auto entries = entries_.lock();
  if (index >= entries->size()) return;
  (*entries)[index].reset();
  while (entries->size() > 1 && !entries->back()) entries->pop_back();
}

}  // namespace glenwick::device
