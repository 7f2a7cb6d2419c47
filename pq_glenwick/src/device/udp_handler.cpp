/*
 * Runs the receive loop of one UDP transport. It waits until the device has both keys, then hands
 * each pass to Device::receive_udp_burst or Device::receive_udp, which write to the tunnel. Name,
 * offload setting and helper count are read once before the loop, so later changes do not reach a
 * running thread. The exit flag is tested only between passes, so stopping depends on the current
 * pass returning.
 */
#include "pq_glenwick/src/device/udp_handler.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "common/log.h"
#include "pq_glenwick/src/device/crypto_pool.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/tun_offload.h"

namespace glenwick::device {

namespace {
constexpr auto kKeyWait = std::chrono::milliseconds(100);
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
        // The guard's scope ends before the sleep, so whoever installs the keys can get the write
        // lock.
        auto d = device->read();
        keyed = d->private_key() != nullptr && d->public_key().has_value();
      }
      if (keyed) break;
      std::this_thread::sleep_for(kKeyWait);
    }
    if (keyed) {
      ReceiveBuffers buffers;
      const std::string name = device->read()->name();
      // The fast path: a direct transport's datagrams are received and
      // opened a burst at a time, on several cores.
      std::unique_ptr<CryptoPool> pool;
      std::unique_ptr<ReceiveBurst> burst;
      bool offloads = false;
      std::optional<uint32_t> configured;
      {
        auto d = device->read();
        offloads = d->config().offloads;
        configured = d->config().crypto_helpers;
      }
      const uint32_t helpers = configured.value_or(CryptoPool::helpers_for_this_machine());
      // A configured helper count of 0 selects the one-at-a-time path even with offloads on, as
      // does a relayed transport.
      if (offloads && transport->kind() == UDPSocket::Kind::Direct && helpers > 0) {
        pool = std::make_unique<CryptoPool>(helpers, "udp_open");
        burst = std::make_unique<ReceiveBurst>();
      }
      const auto pass = [&](TunSocket& out) {
        if (pool) {
          Device::receive_udp_burst(name, *transport, *device, out, buffers, *burst, *pool);
        } else {
          Device::receive_udp(name, *transport, *device, out, buffers);
        }
      };
      if (tun->takes_offloaded_writes()) {
        // Decrypted packets of one receive batch go to the interface
        // together, TCP packets of a flow merged; written before a receive
        // that may wait.
        offload::CoalescingTun coalescing(tun);
        if (std::thread::hardware_concurrency() > 1) coalescing.start_writer();
        while (!exit_flag->load()) {
          pass(coalescing);
          if (!transport->has_buffered()) coalescing.flush();
        }
        // Needed when the exit flag is set while the transport still has buffered datagrams: the
        // loop then ends without its own flush.
        coalescing.flush();
      } else {
        while (!exit_flag->load()) pass(*tun);
      }
    }
    common::log::debug(kDeviceTarget, "Shutting down UDP handler thread - exit flag set true");
  } catch (const std::exception& e) {
    common::log::error(kDeviceTarget, "UDP handler thread stopped: {}", e.what());
  } catch (...) {
    common::log::error(kDeviceTarget, "UDP handler thread stopped by an unknown exception");
  }
  // Placed after the handlers so that it runs on a normal exit and after a caught exception alike.
  if (thread_exited) thread_exited();
}

}  // namespace glenwick::device
