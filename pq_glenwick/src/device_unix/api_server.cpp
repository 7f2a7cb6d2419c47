/*
 * Serves the text API from one thread and gives each command its stream and its host operations.
 * The accept loop builds a single UnixApiHost, then for each connection checks the peer, limits
 * the writes, wraps the descriptor in an FdStream and hands both to serve_command. The loop itself
 * closes the descriptor, since the stream does not own it. Turns without a connection drive the
 * late memory trims, whose times live in the host and so stay with this thread.
 */
#include "pq_glenwick/src/device_unix/api_server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "common/log.h"
#include "pq_glenwick/src/api/api_command.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device_unix/listen_sockets.h"
#include "pq_glenwick/src/device_unix/turn_threads.h"

namespace glenwick::device_unix {
namespace {

// The read guard is a temporary that ends with this statement, so the loop holds no device lock
// while it waits or when a command starts.
bool running(const DeviceContext& context) { return context.device->read()->running(); }

// Root and the user this process runs as may configure the tunnel.
bool client_allowed(int32_t fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // The kernel recorded these credentials when the client connected, so nothing the client sends
  // can alter them.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    common::log::warn(device::kApiTarget, "API client refused: no peer credentials ({})",
                      device::errno_string());
    return false;
  }
  if (credentials.uid == 0 || credentials.uid == ::geteuid()) return true;
  common::log::warn(device::kApiTarget, "API client of uid {} refused", credentials.uid);
  return false;
}

void set_write_timeout(int32_t fd, common::Millis timeout) {
  timeval tv{};
  // Splits the milliseconds: 2500 gives tv_sec 2 and tv_usec 500 * 1000 = 500000. The remainder
  // keeps tv_usec below one million, as the kernel demands.
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(timeout.count() % 1000 * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The next connection, or -1 after a wait of at most kAcceptWait.
int32_t accept_one(int32_t listener) {
  pollfd waiting{listener, POLLIN, 0};
  // A time-out (0) and an error (negative) both end as -1, which the loop treats as an idle turn
  // before it looks at the running flag again.
  if (::poll(&waiting, 1, static_cast<int>(kAcceptWait.count())) <= 0) return -1;
  sockaddr_un peer{};
  socklen_t length = sizeof(peer);
  const int32_t fd =
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (peer.sun_family != AF_UNIX) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

common::Result<uint32_t, int32_t> FdStream::read(std::span<uint8_t> buffer) {
  while (true) {
    const common::Nanos left = deadline_ - clock_->now();
    // Computed anew on each pass, so interrupted waits never extend the deadline. Rounding up
    // matters: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and report the
    // time-out early.
    const auto wait = std::chrono::ceil<common::Millis>(left).count();
    if (wait <= 0) return common::fail(int32_t{ETIMEDOUT});
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return common::fail(static_cast<int32_t>(errno));
    if (ready == 0) continue;  // the deadline check above ends it
    // Readiness from poll is no promise that data is still there. Without MSG_DONTWAIT this call
    // could block past the deadline; with it, EAGAIN leads back to the deadline check.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero is passed on as a success of length 0: the client has closed its sending side.
    if (n >= 0) return static_cast<uint32_t>(n);
    if (errno != EINTR && errno != EAGAIN) return common::fail(static_cast<int32_t>(errno));
  }
}

bool FdStream::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // When the send time-out runs out with nothing sent, this fails with EAGAIN and the write is
    // given up. If part went out, the count comes back and the rest is sent with a fresh time-out.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

common::Result<void, device::DeviceError> UnixApiHost::open_listen_socket(device::Device& device,
                                                                          uint16_t port) {
  // The qualifier is needed: the bare name would find this member instead of the free function.
  return device_unix::open_listen_socket(device, port, context_);
}

common::Result<void, device::DeviceError> UnixApiHost::set_mark(device::UDPSocket& socket,
                                                                uint32_t mark) {
  const int value = static_cast<int>(mark);
  // A relayed transport has fd() -1, so the call fails with EBADF and the caller gets an error.
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_MARK, &value, sizeof(value)) != 0) {
    return common::fail(device::DeviceError::set_sock_opt(device::errno_string()));
  }
  return {};
}

common::Result<device::Device::ExitFlag, device::DeviceError> UnixApiHost::start_turn_handler(
    std::shared_ptr<device::UDPSocket> transport) {
  return register_udp_handler(std::move(transport), context_);
}

common::Result<void, device::DeviceError> UnixApiHost::start_turn_heartbeat(
    device::Device::ExitFlag exit_flag, std::shared_ptr<device::UDPSocket> transport) {
  std::shared_ptr<const common::RwLock<device::Device>> device = context_.device;
  // The captured copies keep the device and the transport alive for the worker, even after this
  // host is gone.
  return spawn_worker(context_, [exit_flag, device, transport] {
    turn_heartbeat_thread(exit_flag, device, transport);
  });
}

common::Result<void, device::DeviceError> UnixApiHost::start_turn_close(
    std::shared_ptr<device::UDPSocket> transport) {
  try {
    // A plain detached thread, not a device worker: teardown does not count it or wait for it, and
    // it holds the transport but not the device.
    std::thread([transport] { turn_close_thread(transport); }).detach();
  } catch (...) {
    return common::fail(device::DeviceError::other("failed to spawn thread"));
  }
  return {};
}

void UnixApiHost::release_memory() {
  (void)::malloc_trim(0);
  last_trim_ = common::SystemClock::instance().now();
  // Another release during the window moves its end: trims at 100 s and 104 s leave it open until
  // 114 s.
  trim_until_ = last_trim_ + kLateFrees;
}

void UnixApiHost::trim_late() {
  if (!trim_until_) return;
  const common::MonoTime now = common::SystemClock::instance().now();
  // Idle turns come about every 100 ms, so this holds the trims to one a second.
  if (now - last_trim_ < common::Seconds(1)) return;
  (void)::malloc_trim(0);
  last_trim_ = now;
  // Tested after the trim, so the window closes with a last trim at or after its end. For a
  // release at 100 s that is the first one from 110 s on.
  if (now >= *trim_until_) trim_until_.reset();
}

void register_api_handler(const DeviceContext& context, ApiSocket socket, common::Millis timeout) {
  common::log::debug(device::kApiTarget, "THREAD MGMT: Started register_api_handler");
  UnixApiHost host(context);
  while (running(context)) {
    const int32_t fd = accept_one(socket.fd());
    if (fd < 0) {
      host.trim_late();
      continue;
    }
    // A refused client leaves this at Silent, so the loop goes on with the next connection.
    device::api::Served served = device::api::Served::Silent;
    if (client_allowed(fd)) {
      set_write_timeout(fd, timeout);
      // One fixed instant covers all reads of the connection; it does not restart with each read.
      FdStream stream(fd, common::SystemClock::instance().now() + timeout);
      served = device::api::serve_command(stream, *context.device, host);
    }
    ::close(fd);
    if (served == device::api::Served::Shutdown) break;
  }
  common::log::debug(device::kApiTarget, "Shutting down API handler thread");
}

common::Result<void, device::DeviceError> start_api_handler(const DeviceContext& context,
                                                            ApiSocket socket,
                                                            common::Millis timeout) {
  // std::function needs a copyable body; the socket goes with its last copy.
  auto shared = std::make_shared<ApiSocket>(std::move(socket));
  // The worker moves the socket out of the shared holder, so the body can run just once. The
  // descriptor then belongs to register_api_handler's parameter and closes when that returns, even
  // if a copy of the body lives longer.
  return spawn_worker(context, [context, shared, timeout] {
    register_api_handler(context, std::move(*shared), timeout);
  });
}

}  // namespace glenwick::device_unix
