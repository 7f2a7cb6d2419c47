#include "pq_glenwick/src/datapath/udp_handler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/datapath/receive_lanes.h"
#include "pq_glenwick/src/datapath/tun_offload.h"

namespace glenwick::device {

namespace {
constexpr auto kKeyWait = std::chrono::milliseconds(100);
// Passes whose writes the one-datagram-at-a-time path holds at most before
// it writes them out (and reads what they drew): a full TCP segment's worth
// of packets, and not so long that the interface's readers wait behind an
// answering pass (AnsweringTun) for long under load.
constexpr uint32_t kMaxHeldPasses = 64;
}  // namespace

void udp_handler_thread(std::shared_ptr<const common::RwLock<Device>> device,
                        std::shared_ptr<UDPSocket> transport, std::shared_ptr<TunSocket> tun,
                        std::shared_ptr<const std::atomic<bool>> exit_flag,
                        const std::function<void()>& thread_exited) {
  common::log::debug(kDeviceTarget, "THREAD MGMT: Started register_udp_handler");
  try {
    bool keyed = false;
    while (!exit_flag->load()) {
      {
        auto d = device->read();
        keyed = d->private_key() != nullptr && d->public_key().has_value();
      }
      if (keyed) break;
      std::this_thread::sleep_for(kKeyWait);
    }
    if (keyed) {
      const std::string name = device->read()->name();
      bool offloads = false;
      std::optional<uint32_t> configured;
      std::shared_ptr<LaneSource> interface;
      {
        auto d = device->read();
        offloads = d->config().offloads;
        configured = d->config().lanes;
        interface = d->interface_source();
      }
      if (offloads && transport->kind() == UDPSocket::Kind::Direct) {
        // The fast path: a few threads take turns at the socket, each
        // opening and writing out bursts of its own.
        const uint32_t threads = std::max<uint32_t>(configured.value_or(lanes_for_this_machine()), 1);
        auto shared = std::make_shared<LaneSource>(threads);
        run_lane_threads(threads, "udp_lane", [&, shared] {
          ReceiveLane lane(shared, tun, interface);
          while (!exit_flag->load()) lane.pass(name, *transport, *device, *exit_flag);
          lane.leave();
        });
      } else {
        // One datagram at a time; with offloads, what its writes draw from
        // the host at once goes out on this thread too (AnsweringTun), and
        // the packets of datagrams the transport received together (up to
        // kMaxHeldPasses) reach the interface coalesced, written before a
        // receive that may wait.
        ReceiveBuffers buffers;
        std::shared_ptr<TunSocket> out = tun;
        if (offloads && tun->takes_offloaded_writes()) {
          out = std::make_shared<offload::CoalescingTun>(tun);
        }
        AnsweringTun answering(out, interface);
        uint32_t held = 0;
        while (!exit_flag->load()) {
          Device::receive_udp(name, *transport, *device, answering, buffers);
          if (++held < kMaxHeldPasses && transport->has_buffered()) continue;
          held = 0;
          answering.flush();
          answering.answer(*device);
        }
      }
    }
    common::log::debug(kDeviceTarget, "Shutting down UDP handler thread - exit flag set true");
  } catch (const std::exception& e) {
    common::log::error(kDeviceTarget, "UDP handler thread stopped: {}", e.what());
  } catch (...) {
    common::log::error(kDeviceTarget, "UDP handler thread stopped by an unknown exception");
  }
  if (thread_exited) thread_exited();
}

}  // namespace glenwick::device
