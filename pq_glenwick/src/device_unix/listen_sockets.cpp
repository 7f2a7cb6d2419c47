/*
 * Opens the device's UDP listen sockets as an IPv4 and IPv6 pair and starts a handler thread for
 * each. The current transports are stopped first; then both new sockets are configured and bound
 * before a handler starts, and the device receives them only at the end. An early return therefore
 * leaves the device with its stopped transports, and the new sockets go away with their local
 * shared pointers.
 */
#include "pq_glenwick/src/device_unix/listen_sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "common/log.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/device_unix/log_targets.h"
#include "pq_glenwick/src/device_unix/socket_options.h"

namespace glenwick::device_unix {
namespace {

using device::DeviceError;

// A configured, bound listen socket of `family` (4 or 6); null for IPv6 on a
// host without it.
common::Result<std::shared_ptr<DirectUdpSocket>, DeviceError> new_listen_socket(
    uint8_t family, uint16_t port, std::optional<uint32_t> mark, bool offloads) {
  const int fd = ::socket(family == 4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    // A null pointer inside a success result is not an error: open_listen_socket tests for it and
    // carries on with IPv4.
    if (family == 6 && err == EAFNOSUPPORT) return std::shared_ptr<DirectUdpSocket>();
    return common::fail(DeviceError::socket(device::errno_string(err)));
  }
  std::shared_ptr<DirectUdpSocket> socket = DirectUdpSocket::adopt(fd, family);
  // Reads errno when called, so each use must directly follow the setsockopt that failed, before
  // another call overwrites it.
  const auto option_failed = [] {
    return common::fail(DeviceError::set_sock_opt(device::errno_string()));
  };
  if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return option_failed();
  // IPv4 traffic belongs to the IPv4 socket alone.
  if (family == 6 && set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0) {
    return option_failed();
  }
  // A mark of 0 is still set, since only the optional's presence is tested. The cast keeps all 32
  // bits: 0xFFFFFFFF goes to the kernel as -1.
  if (mark && set_int_option(fd, SOL_SOCKET, SO_MARK, static_cast<int>(*mark)) != 0) {
    return option_failed();
  }
  enlarge_receive_buffer(fd);
  if (auto done = make_udp_transport(*socket); !done) return common::fail(done.error());
  if (auto done = bind_any(*socket, port); !done) return common::fail(done.error());
  if (offloads) socket->enable_offloads();
  return socket;
}

}  // namespace

common::Result<void, DeviceError> make_udp_transport(DirectUdpSocket& socket) {
  return socket.set_receive_timeout();
}

common::Result<void, DeviceError> bind_any(DirectUdpSocket& socket, uint16_t port) {
  const common::IpAddress any = socket.family() == 6 ? common::IpAddress::v6({})
                                                     : common::IpAddress::v4({0, 0, 0, 0});
  return socket.bind({any, port});
}

common::Result<device::Device::ExitFlag, DeviceError> register_udp_handler(
    std::shared_ptr<device::UDPSocket> transport, const DeviceContext& context) {
  auto exit_flag = std::make_shared<std::atomic<bool>>(false);
  // The handler gets its own shared pointer to the interface, so the tunnel stays open for as long
  // as the thread runs.
  std::shared_ptr<device::TunSocket> tun = *context.iface->read();
  auto started = spawn_worker(
      context,
      [device = context.device, transport = std::move(transport), tun = std::move(tun),
       exit_flag] {
        // The registry count is the spawner's.
        device::udp_handler_thread(device, transport, tun, exit_flag, {});
      },
      0);
  if (!started) return common::fail(started.error());
  return exit_flag;
}

common::Result<void, DeviceError> open_listen_socket(device::Device& device, uint16_t port,
                                                     const DeviceContext& context) {
  const std::pair<const std::shared_ptr<device::UDPSocket>*, const device::Device::ExitFlag*>
      current[] = {{&device.udp4(), &device.udp4_exit()},
                   {&device.udp6(), &device.udp6_exit()},
                   {&device.turn_socket(), &device.turn_socket_exit()}};
  // A transport or its flag may be null, such as the IPv6 pair on a host without IPv6.
  for (const auto& [socket, exit_flag] : current) {
    if (*socket) (*socket)->stop();
    if (*exit_flag) (*exit_flag)->store(true);
  }

  auto v4 = new_listen_socket(4, port, device.fwmark(), device.config().offloads);
  if (!v4) return common::fail(v4.error());
  if (port == 0) {
    auto bound = (*v4)->local_address();
    if (!bound) return common::fail(bound.error());
    // With port 0 the IPv6 socket must ask for the number the IPv4 one got: if the system chose
    // 40000, IPv6 binds 40000 instead of a second random port.
    port = bound->port();
  }
  auto v6 = new_listen_socket(6, port, device.fwmark(), device.config().offloads);
  if (!v6) return common::fail(v6.error());
  if (!*v6) {
    common::log::warn(kDeviceUnixTarget, "No IPv6 on this host: listening on IPv4 port {} only",
                      port);
  }

  auto v4_exit = register_udp_handler(*v4, context);
  if (!v4_exit) return common::fail(v4_exit.error());
  device::Device::ExitFlag v6_exit;
  if (*v6) {
    // The IPv4 handler is already running if this fails, so its flag is raised and its socket
    // stopped to make it end.
    auto started = register_udp_handler(*v6, context);
    if (!started) {
      (*v4_exit)->store(true);
      (*v4)->stop();
      return common::fail(started.error());
    }
    v6_exit = *started;
  }
  device.set_turn_admin(std::make_shared<device::TurnAdmin>(device::TurnRelay::make()));
  device.install_listen_sockets(*v4, *v4_exit, *v6, v6_exit, port);
  return {};
}

}  // namespace glenwick::device_unix
