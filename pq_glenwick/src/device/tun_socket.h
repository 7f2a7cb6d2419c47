#pragma once
// The device's tunnel interface as the tunnel engine sees it: where decrypted
// packets go (write) and outbound packets come from (read). The host side
// implements it (a TUN device, or a UDP socket on the loopback address that
// exchanges bare IP packets with an external process); tests use fakes.
//
// Shared (std::shared_ptr<TunSocket>) by the device, the interface handler and
// the UDP handler threads; has no lock of its own. One thread reads; any number
// of threads write; a read and writes may run at the same time.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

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
