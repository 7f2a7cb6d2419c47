#include "pq_glenwick/src/datapath/handshake_queue.h"

#include <chrono>
#include <exception>

#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device {

namespace {
constexpr common::Nanos kStopCheck = std::chrono::milliseconds(100);
}  // namespace

bool HandshakeQueue::push(HandshakeJob job) {
  if (jobs_.try_push(std::move(job))) return true;
  overflows_.fetch_add(1);
  return false;
}

void handle_handshake_job(const common::RwLock<Device>& device, const HandshakeJob& job,
                          std::span<uint8_t> out) {
  const std::optional<noise::ParsedPacket> packet = noise::ParsedPacket::parse(job.message);
  if (!packet || !packet->is_handshake()) return;
  auto d = device.read();
  const std::shared_ptr<TunSocket>& tun = d->tun();
  if (!tun) return;
  d->handle_handshake(job.source, job.relayed, *packet, *tun, out);
}

void handshake_worker_thread(std::shared_ptr<const common::RwLock<Device>> device,
                             std::shared_ptr<HandshakeQueue> queue) {
  common::log::debug(kDeviceTarget, "THREAD MGMT: Started handshake worker");
  try {
    std::vector<uint8_t> out(65535);
    while (device->read()->running()) {
      std::optional<HandshakeJob> job = queue->pop(kStopCheck);
      if (job) handle_handshake_job(*device, *job, out);
    }
  } catch (const std::exception& e) {
    common::log::error(kDeviceTarget, "Handshake worker stopped: {}", e.what());
  } catch (...) {
    common::log::error(kDeviceTarget, "Handshake worker stopped by an unknown exception");
  }
  common::log::debug(kDeviceTarget, "Shutting down handshake worker");
}

}  // namespace glenwick::device
