/*
 * Runs the device's periodic duties and finds the host's outbound IPv4 address. register_timers
 * gives each thread body its own worker; the bodies here hand a small duty to run_periodic, which
 * calls it under the shared device lock until the device stops. State that must last from pass to
 * pass lives on the thread's own stack.
 */
#include "pq_glenwick/src/device_unix/maintenance_threads.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/maintenance.h"
#include "pq_glenwick/src/device_unix/peer_timers_thread.h"
#include "pq_glenwick/src/device_unix/system_address.h"

namespace glenwick::device_unix {
namespace {

// Any address outside the host's own networks does: only the route to it is
// looked at.
const common::SocketAddress kRouteProbe{common::IpAddress::v4({10, 254, 254, 254}), 1};

}  // namespace

// The period is the pause between passes, not their rate: a 30 ms duty with a 250 ms period starts
// about every 280 ms. A stop is noticed after at most one sleep, plus the wait for the lock.
void run_periodic(const SharedDevice& device, std::string_view name, bool announce,
                  common::Millis period, const std::function<void(const device::Device&)>& duty) {
  if (announce)
    common::log::debug(device::kDeviceTarget, "THREAD MGMT: Started register_timers - {}", name);
  for (;;) {
    {
      // The guard ends with this block, so a thread that needs the device exclusively can get in
      // during the sleep.
      auto d = device->read();
      if (!d->running()) break;
      duty(*d);
    }
    std::this_thread::sleep_for(period);
  }
  common::log::debug(device::kDeviceTarget, "Shutting down {} thread", name);
}

void rate_limiter_thread(const SharedDevice& device, common::Millis period) {
  run_periodic(device, "rate_limiter", true, period, [](const device::Device& d) {
    if (d.rate_limiter()) d.rate_limiter()->reset_count();
  });
}

void ip_detection_thread(const SharedDevice& device, common::Millis period) {
  run_periodic(device, "ip_detection", false, period, [](const device::Device& d) {
    device::store_detected_local_ip(d, get_local_ipv4());
  });
}

void global_keepalive_thread(const SharedDevice& device, common::Millis period) {
  // The read guard is a temporary that ends with this statement, so this thread no longer holds
  // the lock when run_periodic takes it.
  device::GlobalKeepalive keepalive(device->read()->clock().now());
  run_periodic(device, "global_keepalive", true, period,
               [&keepalive](const device::Device& d) { keepalive.pass(d); });
}

common::Result<void, device::DeviceError> register_timers(const DeviceContext& context) {
  const SharedDevice& device = context.device;
  const std::function<void()> bodies[] = {
      [device] { rate_limiter_thread(device); },
      [device] { ip_detection_thread(device); },
      [device] { peer_timers_thread(device); },
      [device] { global_keepalive_thread(device); },
  };
  for (const auto& body : bodies) {
    if (auto started = spawn_worker(context, body); !started) return started;
  }
  return {};
}

std::optional<common::IpAddress> get_local_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<common::IpAddress> local;
  sockaddr_storage remote{};
  const socklen_t length = to_system(kRouteProbe, remote);
  // Connecting a UDP socket makes the kernel choose a route and with it the source address, which
  // getsockname then reports.
  int connected = -1;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), length);
  } while (connected != 0 && errno == EINTR);
  if (connected == 0) {
    sockaddr_storage own{};
    socklen_t own_length = sizeof(own);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0 &&
        own.ss_family == AF_INET) {
      local = from_system(own).ip();
    }
  }
  ::close(fd);
  return local;
}

}  // namespace glenwick::device_unix
