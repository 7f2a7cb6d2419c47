/*
 * Holds handshake messages in one first-in, first-out deque and runs the loop that empties it. The
 * split between common and kept room is pure counting: a flag on each entry tells pop which counts
 * to give back, so arrival order holds across both. The worker loop pops a job, parses its bytes
 * again and hands the result to the device under its shared lock. An exception ends the loop with
 * an error line instead of leaving the thread.
 */
#include "pq_glenwick/src/datapath/handshake_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device {

namespace {
constexpr common::Nanos kStopCheck = std::chrono::milliseconds(100);
}  // namespace

// A capacity of 0 becomes 1, and kept_ is cut to capacity_, so the subtraction in push_to cannot
// wrap. With 256 and 64, the common room is 192.
HandshakeQueue::HandshakeQueue(size_t capacity, size_t kept)
    : capacity_(capacity == 0 ? 1 : capacity), kept_(std::min(kept, capacity_)) {
  kept_by_address_.reserve(kept_);
}

bool HandshakeQueue::push_to(HandshakeJob& job, bool kept) {
  {
    std::lock_guard lock(mu_);
    // Rechecked on the second try with proof, since a pop may have freed common room meanwhile.
    if (jobs_.size() - kept_in_use_ < capacity_ - kept_) {
      jobs_.push_back({std::move(job), false});
    } else {
      if (!kept || kept_in_use_ >= kept_) return false;
      const common::IpAddress& address = job.source.ip();
      auto at = std::find_if(kept_by_address_.begin(), kept_by_address_.end(),
                             [&](const auto& entry) { return entry.first == address; });
      if (at == kept_by_address_.end()) {
        kept_by_address_.emplace_back(address, 1);
      } else if (at->second >= kPerAddress) {
        return false;
      } else {
        ++at->second;
      }
      ++kept_in_use_;
      jobs_.push_back({std::move(job), true});
    }
  }
  ready_.notify_one();
  return true;
}

std::optional<HandshakeJob> HandshakeQueue::pop(common::Nanos wait) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, wait, [&] { return !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  Waiting front = std::move(jobs_.front());
  jobs_.pop_front();
  if (front.kept) {
    --kept_in_use_;
    const common::IpAddress& address = front.job.source.ip();
    const auto at = std::find_if(kept_by_address_.begin(), kept_by_address_.end(),
                                 [&](const auto& entry) { return entry.first == address; });
    // Dropping an address at zero keeps the list within kept_ entries, so the reserved storage
    // suffices.
    if (at != kept_by_address_.end() && --at->second == 0) kept_by_address_.erase(at);
  }
  return std::move(front.job);
}

size_t HandshakeQueue::size() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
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
    // The read lock ends with this condition, so the worker doesn't hold the device while it waits
    // in pop. Jobs still queued at the stop are not handled.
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
