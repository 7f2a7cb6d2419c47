#pragma once
// The owner of one running tunnel device. Construction opens the tunnel
// interface (TUN or injection mode), builds the device, counts it into the
// device registry, binds its API socket, starts its workers and opens its
// listen sockets; destruction (teardown) stops the workers cooperatively and
// waits about 2 s at most for them.
//
// Start order (each step only after the ones before it succeeded):
//   interface -> registry entry -> device (with its handshake queue) ->
//   API socket -> API handler -> rate_limiter, ip_detection, peer_timers,
//   global_keepalive -> listen sockets with their UDP handlers -> handshake
//   worker -> interface handler -> [IGMP snooping]
// A failure after the registry entry undoes what was started (the same steps
// as teardown) before the error is returned.
//
// Threads: made and destroyed by the orchestration's thread. A handle made on
// a thread that joined a network namespace keeps its interface, sockets and
// workers in that namespace (they are created or started from that thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "pq_glenwick/src/device/device_config.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/device/device_registry.h"
#include "pq_glenwick/src/device_unix/api_socket.h"
#include "pq_glenwick/src/device_unix/device_worker.h"

namespace glenwick::device_unix {

class DeviceHandle {
 public:
  // How often and how long teardown looks for the workers to end: 21 checks
  // with 100 ms between them.
  static constexpr uint32_t kTeardownChecks = 21;
  static constexpr common::Millis kTeardownStep{100};

  // Builds and starts the device of interface `name` (also the API socket's
  // file name). Errors: those of the interface (InvalidTunnelName for a name
  // the device does not accept, in either mode, before anything else), of the
  // API socket (ApiSocket), of the listen sockets, and Other("failed to spawn
  // thread").
  [[nodiscard]] static common::Result<std::unique_ptr<DeviceHandle>, device::DeviceError> open(
      const std::string& name, device::DeviceConfig config,
      std::shared_ptr<device::DeviceRegistry> registry = device::DeviceRegistry::process());

  // Teardown: clears the running flag, raises the transports' exit flags,
  // waits for the registry count to reach 0 (at most kTeardownChecks checks),
  // logs Error "Exiting tunnel {} with remaining thread count of ({index},
  // {count})" when it does not, and releases the registry entry. With every
  // worker gone, the device and its interface go with the handle.
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  [[nodiscard]] const SharedDevice& device() const { return context_.device; }
  // The device, its interface holder, registry and index, as workers get them.
  [[nodiscard]] const DeviceContext& context() const { return context_; }
  // Path of the API socket, which the API handler thread serves.
  [[nodiscard]] const std::string& api_path() const { return api_path_; }

 private:
  DeviceHandle(DeviceContext context, std::string api_path)
      : context_(std::move(context)), api_path_(std::move(api_path)) {}

  DeviceContext context_;
  std::string api_path_;
};

// Teardown's steps after its first log line: stop, raise the exit flags, wait,
// report, release the registry entry. Also undoes a failed construction.
void stop_device(const DeviceContext& context);

}  // namespace glenwick::device_unix
