#include "pq_glenwick/src/device_unix/api_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device_unix {
namespace {

using device::DeviceError;

DeviceError api_error(int err) {
  return DeviceError::api_socket({err, device::errno_string(err)});
}

// The address of `path`; false when it does not fit with its terminating zero.
bool make_address(const std::string& path, sockaddr_un& address, socklen_t& length) {
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// 0 when the directory (not a link to one) belongs to the effective user and
// only that user may write to it; else the error number to report.
int check_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  const int result = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (result != 0) return err;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

// Removes a socket file nobody listens on. A live socket gives EADDRINUSE;
// anything that is not a socket is left for the bind to fail on.
int remove_stale_socket(const std::string& path, const sockaddr_un& address, socklen_t length) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return errno;
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
  const int err = errno;
  ::close(probe);
  if (connected == 0) return EADDRINUSE;
  if (err == ECONNREFUSED) (void)::unlink(path.c_str());
  return 0;
}

}  // namespace

common::Result<ApiSocket, DeviceError> ApiSocket::open(const std::string& directory,
                                                       const std::string& name) {
  const std::string path = directory + "/" + name + ".sock";
  const std::string quoted = common::debug_quoted(path);
  sockaddr_un address{};
  socklen_t length = 0;
  if (!make_address(path, address, length)) {
    common::log::error(device::kDeviceTarget, "API socket path {} does not fit a socket address",
                       quoted);
    return common::fail(api_error(ENAMETOOLONG));
  }

  // Made for this user alone; an existing directory is taken only if it is
  // this user's and nobody else may write to it.
  (void)::mkdir(directory.c_str(), 0700);
  const std::string checked = directory.empty() ? "/" : directory;
  if (const int err = check_directory(checked); err != 0) {
    common::log::error(device::kDeviceTarget,
                       "API directory {} refused: it must be a directory of uid {} that no "
                       "one else may write to ({})",
                       common::debug_quoted(checked), ::geteuid(), device::errno_string(err));
    return common::fail(api_error(err));
  }
  if (const int err = remove_stale_socket(path, address, length); err != 0) {
    common::log::error(device::kDeviceTarget, "API socket {} is in use ({})", quoted,
                       device::errno_string(err));
    return common::fail(api_error(err));
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(api_error(errno));
  ApiSocket socket(fd, path);
  // The file takes its mode from the socket's inode (less the umask): narrowed
  // first, it never exists wider than 0600.
  (void)::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = errno;
    common::log::error(device::kDeviceTarget, "Cannot bind API socket {}: {}", quoted,
                       device::errno_string(err));
    return common::fail(api_error(err));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    (void)::unlink(path.c_str());
    common::log::error(device::kDeviceTarget, "Cannot listen on API socket {}: {}", quoted,
                       device::errno_string(err));
    return common::fail(api_error(err));
  }
  return socket;
}

ApiSocket::ApiSocket(ApiSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ApiSocket& ApiSocket::operator=(ApiSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ApiSocket::~ApiSocket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace glenwick::device_unix
