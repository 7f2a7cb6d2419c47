#pragma once
// Starting the device's worker threads. Every worker is an unnamed, detached
// thread counted in the device registry: counted in before its thread exists,
// counted out as its very last step, after the body and everything it
// captured (the device reference included) are gone. So when a device's count
// reaches 0, no worker holds the device any more.
//
// Threads: spawn_worker is called by the device handle's construction and by
// whoever starts a worker later (the text API's listen_port and TURN keys).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/device/device_registry.h"
#include "pq_glenwick/src/device/tun_socket.h"

namespace glenwick::device_unix {

using SharedDevice = std::shared_ptr<common::RwLock<device::Device>>;

// What every worker of one device is started with.
struct DeviceContext {
  SharedDevice device;
  std::shared_ptr<device::InterfaceHolder> iface;
  std::shared_ptr<device::DeviceRegistry> registry;
  uint32_t device_index = 0;
};

// Stack of the device's own workers; 0 takes the platform's default (the UDP
// handlers).
inline constexpr size_t kWorkerStack = size_t{2} << 20;

// Counts a worker in for `context`'s device and starts `body` on a detached
// thread. A thread that cannot be started is counted out again and reported
// as Other("failed to spawn thread"). An exception leaving the body is logged
// and ends the thread like a return.
[[nodiscard]] common::Result<void, device::DeviceError> spawn_worker(
    const DeviceContext& context, std::function<void()> body, size_t stack_size = kWorkerStack);

}  // namespace glenwick::device_unix
