#pragma once
// The listening Unix socket of the device's text API: "<dir>/<name>.sock".
// Whoever can connect to it can configure the tunnel, so:
//   - the directory is created 0700 and kept by the effective user; an
//     existing directory owned by anyone else, or writable by group or
//     others, is refused (another user could swap the socket file);
//   - the socket file is 0600 from the moment it exists;
//   - only a stale socket (one nobody listens on) is removed from the path;
//     a live one or any other file makes the bind fail;
//   - a path too long for a Unix socket address is refused, not cut.
// The socket file stays in place when the socket is closed; the next device
// of that name removes it as stale.
//
// Move-only; closes the listening descriptor on destruction. Used by the
// device handle's construction thread, then by the thread that accepts.

#include <cstdint>
#include <string>

#include "common/result.h"
#include "pq_glenwick/src/device/device_error.h"

namespace glenwick::device_unix {

class ApiSocket {
 public:
  static constexpr const char* kDefaultDirectory = "/var/run/wireguard";

  // Binds and listens (close-on-exec, the system's largest backlog) at
  // `directory` + "/" + `name` + ".sock". Every failure is ApiSocket with the
  // system error (EPERM for a refused directory, EADDRINUSE for a live socket,
  // ENAMETOOLONG for a path that does not fit), logged at Error.
  [[nodiscard]] static common::Result<ApiSocket, device::DeviceError> open(
      const std::string& directory, const std::string& name);

  ApiSocket(ApiSocket&& other) noexcept;
  ApiSocket& operator=(ApiSocket&& other) noexcept;
  ApiSocket(const ApiSocket&) = delete;
  ApiSocket& operator=(const ApiSocket&) = delete;
  ~ApiSocket();

  [[nodiscard]] int32_t fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  ApiSocket(int32_t fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int32_t fd_ = -1;
  std::string path_;
};

}  // namespace glenwick::device_unix
