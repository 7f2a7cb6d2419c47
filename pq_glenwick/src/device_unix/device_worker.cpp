/*
 * Starts a device worker on a detached POSIX thread and keeps the registry's count in step with
 * it. spawn_worker counts the worker in, packs body, registry and index into a heap Launch and
 * passes it to run, which executes the body, destroys it and counts out. Counting in comes before
 * pthread_create because a short body could otherwise count out first.
 */
#include "pq_glenwick/src/device_unix/device_worker.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device_unix {
namespace {

struct Launch {
  std::function<void()> body;
  std::shared_ptr<device::DeviceRegistry> registry;
  uint32_t device_index;
};

void* run(void* argument) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
  // An exception that left run would end the whole process, so both handlers log it and fall
  // through to the same cleanup.
  try {
    launch->body();
  } catch (const std::exception& e) {
    common::log::error(device::kDeviceTarget, "Device worker thread stopped: {}", e.what());
  } catch (...) {
    common::log::error(device::kDeviceTarget,
                       "Device worker thread stopped by an unknown exception");
  }
  // Everything the body held goes before the count does.
  launch->body = nullptr;
  // launch has its own reference to the registry, so the registry outlives this call even though
  // the body is gone.
  launch->registry->device_thread_exited(launch->device_index);
  return nullptr;
}

}  // namespace

common::Result<void, device::DeviceError> spawn_worker(const DeviceContext& context,
                                                       std::function<void()> body,
                                                       size_t stack_size) {
  context.registry->device_thread_started(context.device_index);
  auto launch = std::make_unique<Launch>(Launch{std::move(body), context.registry,
                                                context.device_index});
  pthread_attr_t attributes;
  bool started = ::pthread_attr_init(&attributes) == 0;
  if (started) {
    started = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
              (stack_size == 0 || ::pthread_attr_setstacksize(&attributes, stack_size) == 0);
    pthread_t thread{};
    started = started && ::pthread_create(&thread, &attributes, run, launch.get()) == 0;
    ::pthread_attr_destroy(&attributes);
  }
  if (!started) {
    // No thread exists to balance the count, so it is taken back here.
    context.registry->device_thread_exited(context.device_index);
    return common::fail(device::DeviceError::other("failed to spawn thread"));
  }
  (void)launch.release();  // the thread owns it now
  return {};
}

}  // namespace glenwick::device_unix
