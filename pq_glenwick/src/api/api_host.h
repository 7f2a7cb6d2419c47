#pragma once
// What the set command of the text API needs from the host side: the steps
// that open sockets, set socket options or start threads, which the engine
// leaves to device_unix (the only place with system calls). The API server
// passes one ApiHost per device; tests pass a fake.
//
// Called by the API thread with the device lock held exclusively (`device` is
// that locked device); release_memory with no lock held.

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/device/udp_socket.h"

namespace glenwick::device {

class ApiHost {
 public:
  virtual ~ApiHost() = default;

  // New listen sockets on `port` (0: the system chooses) with their handler
  // threads, replacing the current ones.
  [[nodiscard]] virtual common::Result<void, DeviceError> open_listen_socket(Device& device,
                                                                            uint16_t port) = 0;

  // SO_MARK on a direct socket. Error: SetSockOpt with the system's message.
  [[nodiscard]] virtual common::Result<void, DeviceError> set_mark(UDPSocket& socket,
                                                                   uint32_t mark) = 0;

  // The threads of the TURN keys (api_turn_keys.h), each a device worker
  // counted in the registry before it starts, except the close thread. Error:
  // Other("failed to spawn thread").
  // The UDP handler of the TURN-side transport; returns its new exit flag.
  [[nodiscard]] virtual common::Result<Device::ExitFlag, DeviceError> start_turn_handler(
      std::shared_ptr<UDPSocket> transport) = 0;
  // The heartbeat, stopped by `exit_flag` (the handler's).
  [[nodiscard]] virtual common::Result<void, DeviceError> start_turn_heartbeat(
      Device::ExitFlag exit_flag, std::shared_ptr<UDPSocket> transport) = 0;
  // Closes `transport` on a short-lived thread nobody waits for.
  [[nodiscard]] virtual common::Result<void, DeviceError> start_turn_close(
      std::shared_ptr<UDPSocket> transport) = 0;

  // After a command that removed many peers: hands the memory they held back
  // to the system (the allocator keeps freed memory otherwise, and a small
  // device needs it). Nothing by default.
  virtual void release_memory() {}
};

}  // namespace glenwick::device
