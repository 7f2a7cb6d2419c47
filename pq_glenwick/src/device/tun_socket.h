#pragma once
// The device's tunnel interface as the tunnel engine sees it: where decrypted
// packets go (write) and outbound packets come from (read). The host side
// implements it (a TUN device, or a UDP socket on the loopback address that
// exchanges bare IP packets with an external process); tests use fakes.
//
// Shared (std::shared_ptr<TunSocket>) by the device, the interface handler and
// the UDP handler threads; has no lock of its own. One thread at a time reads
// (the send lanes: under the interface's read lock, lane_turns.h); any number
// of threads write and wait; reads, waits and writes may run at the same time.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/device_error.h"

namespace glenwick::device {

class TunSocket {
 public:
  virtual ~TunSocket() = default;

  // Hands one decrypted IP packet to the interface. A failure is logged by the
  // interface ("Write fail: ", "Cannot send, e = ") and the packet dropped; the
  // caller is not told.
  virtual void write(std::span<const uint8_t> packet) = 0;

  // Reads one outbound IP packet (no packet-information header) into `buffer`.
  // Errors: IfaceRead with the error number (a time-out in injection mode is one).
  [[nodiscard]] virtual common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) = 0;

  // The fast paths; a plain interface (and every fake) has none of them.
  //
  // read() without the wait: IfaceRead(EAGAIN) at once when no packet is
  // ready. The interface handler sends what it holds before it calls the
  // waiting read(). By default nothing is ever ready.
  [[nodiscard]] virtual common::Result<uint32_t, DeviceError> try_read(std::span<uint8_t>) {
    return common::fail(DeviceError::iface_read(EAGAIN));
  }
  // Whether the next try_read returns a packet without a system call (the
  // rest of a large read that was cut into packets). By default never.
  [[nodiscard]] virtual bool has_buffered() const { return false; }
  // Whether wait_readable is there: a wait for a packet apart from the read
  // that takes it, which touches nothing a reader keeps, so that another
  // thread may read meanwhile. By default not (read() waits).
  [[nodiscard]] virtual bool waits_apart() const { return false; }
  // Waits at most read()'s time-out until a packet may be ready, without
  // reading it: true when one may be, false after the time-out or an error.
  // Only where waits_apart().
  [[nodiscard]] virtual bool wait_readable() { return false; }
  // Whether write_offloaded takes a virtio-net header with GSO (the interface
  // was opened with offloads); then a UDP handler coalesces its writes.
  [[nodiscard]] virtual bool takes_offloaded_writes() const { return false; }
  // Whether those writes may also carry UDP segments (the kernel took USO).
  [[nodiscard]] virtual bool takes_udp_segments() const { return false; }
  // One write of a virtio-net header (10 bytes) and the packet it describes,
  // in parts (end to end they are the packet; a scatter write). Failures are
  // handled as write()'s. By default the packet goes plainly.
  virtual void write_offloaded(std::span<const uint8_t> /*header*/,
                               std::span<const std::span<const uint8_t>> parts) {
    if (parts.size() == 1) {
      write(parts[0]);
      return;
    }
    std::vector<uint8_t> packet;
    for (const std::span<const uint8_t> part : parts) packet.insert(packet.end(), part.begin(), part.end());
    write(packet);
  }
  // Hands on writes a batching wrapper held back; nothing for an interface.
  virtual void flush() {}
};

// The interface holder: the device's interface behind a lock of its own, handed
// to the threads that reach the interface without the device (the API handler
// passes it on to the UDP handlers it starts).
using InterfaceHolder = common::RwLock<std::shared_ptr<TunSocket>>;

// An interface name the device accepts, in either mode: 1 to 15 bytes (the
// kernel's limit), each a letter, digit, "_", "-" or ".", and neither "." nor
// "..". It also names the API socket file, so it must never be able to step
// out of the API directory.
[[nodiscard]] bool is_valid_interface_name(std::string_view name);

}  // namespace glenwick::device
