#pragma once
// The API handler thread: serves the device's text API (device/api_command.h)
// on its listening Unix socket, one connection after another.
//
// Safe forms applied here:
//   - only clients running as root or as this process's effective user
//     (SO_PEERCRED) are served; anyone else is closed unanswered, with a Warn
//     line naming the uid;
//   - every connection must have sent its command within DeviceConfig's
//     api_timeout of being accepted (a read deadline, however the client
//     paces its bytes), and each write waits at most that long; a set command
//     is read in full before it takes any lock, so a stalled client holds no
//     lock, the deadline ends a set like a read error (the complete lines
//     before it are applied), and the wait for the device lock does not
//     count against it;
//   - the accept waits in poll for at most kAcceptWait and then looks at the
//     device's running flag, so teardown ends the thread without a last
//     connection.
//
// Threads: register_api_handler is the body of one device worker; it holds the
// device lock only while a command runs (api_command.h).

#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.h"
#include "common/result.h"
#include "pq_glenwick/src/api/api_host.h"
#include "pq_glenwick/src/api/api_stream.h"
#include "pq_glenwick/src/device_unix/api_socket.h"
#include "pq_glenwick/src/device_unix/device_worker.h"

namespace glenwick::device_unix {

inline constexpr common::Millis kAcceptWait{100};

// A connected stream socket as an ApiStream, readable until `deadline` on
// `clock` (then ETIMEDOUT; the waits in between are real ones). Does not own
// the descriptor.
class FdStream final : public device::ApiStream {
 public:
  FdStream(int32_t fd, common::MonoTime deadline,
           const common::Clock& clock = common::SystemClock::instance())
      : fd_(fd), deadline_(deadline), clock_(&clock) {}
  [[nodiscard]] common::Result<uint32_t, int32_t> read(std::span<uint8_t> buffer) override;
  // Never raises SIGPIPE: a vanished client is a failed write.
  [[nodiscard]] bool write_all(std::span<const uint8_t> bytes) override;

 private:
  int32_t fd_;
  common::MonoTime deadline_;
  const common::Clock* clock_;
};

// The host side of the set command for `context`'s device.
class UnixApiHost final : public device::ApiHost {
 public:
  explicit UnixApiHost(DeviceContext context) : context_(std::move(context)) {}
  [[nodiscard]] common::Result<void, device::DeviceError> open_listen_socket(
      device::Device& device, uint16_t port) override;
  [[nodiscard]] common::Result<void, device::DeviceError> set_mark(device::UDPSocket& socket,
                                                                   uint32_t mark) override;
  [[nodiscard]] common::Result<device::Device::ExitFlag, device::DeviceError> start_turn_handler(
      std::shared_ptr<device::UDPSocket> transport) override;
  [[nodiscard]] common::Result<void, device::DeviceError> start_turn_heartbeat(
      device::Device::ExitFlag exit_flag, std::shared_ptr<device::UDPSocket> transport) override;
  [[nodiscard]] common::Result<void, device::DeviceError> start_turn_close(
      std::shared_ptr<device::UDPSocket> transport) override;
  // malloc_trim: the free memory at the top of each heap and the free pages
  // inside it go back to the system; and again once a second for
  // kLateFrees while the API thread is idle (trim_late), for what other
  // threads free later: a peer timer pass that still held the removed
  // peers, the daemon's records and status texts of its next ticks.
  void release_memory() override;
  void trim_late();

  static constexpr common::Nanos kLateFrees = common::Seconds(10);

 private:
  DeviceContext context_;
  std::optional<common::MonoTime> trim_until_;
  common::MonoTime last_trim_{};
};

// Serves `socket` for `context`'s device until "shutdown=1" or until the
// device stops running; closes the socket as it ends. Logs "THREAD MGMT:
// Started register_api_handler" and "Shutting down API handler thread"
// (Debug).
void register_api_handler(const DeviceContext& context, ApiSocket socket, common::Millis timeout);

// Starts register_api_handler on a device worker (counted in the registry).
// Error: Other("failed to spawn thread"); the socket is closed then.
[[nodiscard]] common::Result<void, device::DeviceError> start_api_handler(
    const DeviceContext& context, ApiSocket socket, common::Millis timeout);

}  // namespace glenwick::device_unix
