/*
 * Brings a tunnel device up and takes it down again. DeviceHandle::open fills a DeviceContext,
 * whose shared pointers the workers copy, and starts the workers one by one; the finished handle
 * then owns the context. Once the device is registered, a failed step and the destructor both go
 * through stop_device. That function and the workers meet through the running flag, the exit flags
 * and the registry's thread count, so nothing is joined directly.
 */
#include "pq_glenwick/src/device_unix/device_handle.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/random.h"
#include "pq_glenwick/src/datapath/handshake_queue.h"
#include "pq_glenwick/src/datapath/iface_handler.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device_unix/api_server.h"
#include "pq_glenwick/src/device_unix/linux_tun_socket.h"
#include "pq_glenwick/src/device_unix/listen_sockets.h"
#include "pq_glenwick/src/device_unix/log_targets.h"
#include "pq_glenwick/src/device_unix/maintenance_threads.h"
#include "pq_glenwick/src/net_utils/igmp_snoop.h"

namespace glenwick::device_unix {
namespace {

using device::DeviceError;

// The handshake worker's niceness: below the threads that move data.
constexpr int kHandshakeNice = 5;

}  // namespace

common::Result<std::unique_ptr<DeviceHandle>, DeviceError> DeviceHandle::open(
    const std::string& name, device::DeviceConfig config,
    std::shared_ptr<device::DeviceRegistry> registry) {
  // The name becomes a file name under the API directory: checked before any
  // path is formed.
  if (!device::is_valid_interface_name(name)) {
    return common::fail(DeviceError::invalid_tunnel_name());
  }
  // Copied out here because config is moved into the device further down.
  const std::string api_directory = config.socket_api_path.value_or(ApiSocket::kDefaultDirectory);
  common::log::debug(device::kDeviceTarget, "Contructing handle...");
  common::log::debug(device::kDeviceTarget, "Threads={}", 1);
  common::log::debug(kDeviceUnixTarget, "Constructing device");
  common::log::debug(kDeviceUnixTarget, "creating a tunnel device {}", name);

  auto tun = LinuxTunSocket::open(name, config.tunnel_interface_path_external,
                                  config.injection_port, config.offloads);
  // Nothing is registered or started yet, so a plain return is enough; later failures need undo.
  if (!tun) return common::fail(tun.error());
  common::log::debug(kDeviceUnixTarget, "created a tunnel device");
  const uint32_t mtu = LinuxTunSocket::mtu(name);

  // Handshake messages go to their own worker from the first datagram on.
  auto handshakes = std::make_shared<device::HandshakeQueue>();
  DeviceContext context;
  context.registry = std::move(registry);
  // This index is the key under which stop_device reads the worker count and releases the entry.
  context.device_index = context.registry->register_device();
  context.device = std::make_shared<common::RwLock<device::Device>>(
      std::in_place, name, mtu, common::SystemClock::instance(), common::SystemRandom::instance());
  {
    // No worker exists yet, so none can see the device before its index, interface, queue and
    // config are set.
    auto d = context.device->write();
    d->set_device_index(context.device_index);
    d->set_tun(*tun);
    d->set_handshake_queue(handshakes);
    d->set_config(std::move(config));
  }
  common::log::debug(device::kDeviceTarget, "Constructed device for {}", name);
  // Has to be in place before the first worker starts: start_api_handler captures a copy of the
  // context, and a later change would not reach it.
  context.iface = std::make_shared<device::InterfaceHolder>(*tun);
  common::log::debug(device::kDeviceTarget, "Got locked devices");
  common::log::debug(device::kDeviceTarget, "Api path={}", api_directory);

  // From here on a failure undoes the registry entry and the workers.
  const auto undo = [&context](DeviceError error) {
    // Can take about 2 s while workers already started notice the stop. The caller still gets the
    // error of the step that failed.
    stop_device(context);
    return common::fail(std::move(error));
  };
  auto api_socket = ApiSocket::open(api_directory, name);
  if (!api_socket) return undo(api_socket.error());
  // Saved before the socket is moved into the API handler, because the handle reports this path
  // later.
  std::string api_path = api_socket->path();

  // Workers, in start order. The API handler, which takes the API socket,
  // starts first.
  common::Millis api_timeout{0};
  {
    // Read back from the device, since the local config has been moved from. The guard ends with
    // the block, before the worker starts.
    auto d = context.device->read();
    api_timeout = d->config().api_timeout;
  }
  // Clients that connected since the socket began to listen wait in its backlog until now. From
  // here commands may run alongside the remaining steps, which is why those take the device lock.
  if (auto started = start_api_handler(context, std::move(*api_socket), api_timeout); !started) {
    return undo(started.error());
  }
  if (auto started = register_timers(context); !started) return undo(started.error());
  common::Result<void, DeviceError> opened;
  {
    // The result is kept outside this block so that the write lock is released before undo runs.
    // stop_device takes the same lock and would deadlock if called in here.
    auto d = context.device->write();
    opened = open_listen_socket(*d, 0, context);
  }
  if (!opened) return undo(opened.error());
  common::log::debug(device::kDeviceTarget, "Opened listen socket for {} on random port", name);

  common::log::debug(device::kDeviceTarget, "Started iface handler");
  // Linux keeps niceness per thread, so the call is made inside the worker with its own thread id
  // and leaves the other threads as they are. If it fails, the worker runs at its normal priority.
  auto handshakes_started = spawn_worker(context, [device = context.device, handshakes] {
    // Handshakes yield the processor to the data path when both want it.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHandshakeNice);
    device::handshake_worker_thread(device, handshakes);
  });
  if (!handshakes_started) return undo(handshakes_started.error());

  auto iface_started = spawn_worker(
      context, [device = context.device] { device::register_iface_handler(device); });
  if (!iface_started) return undo(iface_started.error());
  common::log::debug(device::kDeviceTarget, "Started iface-handler");
  // IGMP snooping starts last.
  auto igmp_started =
      spawn_worker(context, [device = context.device] { net_utils::igmp_snoop_thread(device); });
  if (!igmp_started) return undo(igmp_started.error());

  common::log::debug(device::kDeviceTarget, "Spawned thread event loops");
  common::log::debug(device::kDeviceTarget, "Constructed handle struct");
  // Uses new because the constructor is private to make_unique. From here on the handle's
  // destructor does the teardown, and undo must not be used since the context has been moved.
  return std::unique_ptr<DeviceHandle>(new DeviceHandle(std::move(context), std::move(api_path)));
}

DeviceHandle::~DeviceHandle() {
  common::log::debug(device::kDeviceTarget, "Dropping DeviceHandle - time for cleanup");
  stop_device(context_);
  // A count of 1 means that this handle alone still holds the device; a higher one means that
  // something else keeps it alive beyond the handle.
  common::log::debug(device::kDeviceTarget, "Device strong count is {}",
                     context_.device.use_count());
}

void stop_device(const DeviceContext& context) {
  std::string name;
  {
    auto d = context.device->write();
    // Copied under the lock so that the error line below can name the tunnel without locking
    // again.
    name = d->name();
    d->stop();
  }
  {
    auto d = context.device->write();
    // These pointers lead into the device itself, so they are used only while the guard is held.
    for (const device::Device::ExitFlag* flag :
         {&d->udp4_exit(), &d->udp6_exit(), &d->turn_socket_exit()}) {
      // An empty flag is skipped, which lets this also serve a construction that failed before
      // every transport had one.
      if (*flag) (*flag)->store(true);
    }
  }
  std::pair<uint32_t, uint32_t> count = context.registry->device_thread_count(context.device_index);
  // The count before the loop is the first check, so 21 checks mean at most 20 sleeps of 100 ms, 2
  // s in all. With no workers left there is no sleep. The device lock is not held here, because
  // workers need it to read the running flag.
  for (uint32_t check = 1; check < DeviceHandle::kTeardownChecks && count.second != 0; ++check) {
    std::this_thread::sleep_for(DeviceHandle::kTeardownStep);
    count = context.registry->device_thread_count(context.device_index);
  }
  // Workers still counted are reported, not killed. They go on holding their references, so the
  // device outlives the handle until they end.
  if (count.second != 0) {
    common::log::error(device::kDeviceTarget,
                       "Exiting tunnel {} with remaining thread count of ({}, {})", name,
                       count.first, count.second);
  }
  // Comes after the last count, which still needs the entry, and runs even if workers remain.
  context.registry->release(context.device_index);
}

}  // namespace glenwick::device_unix
