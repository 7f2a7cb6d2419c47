#pragma once
// The device's datagram transport, as the tunnel engine sees it. A transport is
// either direct (a host UDP socket of one address family) or relayed (through a
// TURN allocation: the peer sees the datagram come from the device's relayed
// address). The engine only sends, receives and asks which kind it holds; the
// host side implements the kinds (the direct socket in device_unix, the relayed
// transport with the TURN client), and tests use in-memory fakes.
//
// Always shared (std::shared_ptr<UDPSocket>): the device's socket slots, the
// UDP handler threads, the peer endpoints' `conn` and the TURN threads each hold
// a reference. Thread-safe: any number of threads may send and receive through
// one transport at once; each implementation does its own locking (a direct
// socket needs none).

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/device/device_error.h"

namespace glenwick::device {

class UDPSocket {
 public:
  // Tag order is fixed.
  enum class Kind : uint8_t { Direct = 0, Relayed = 1 };

  struct Received {
    uint32_t length = 0;  // at most 65535
    common::SocketAddress source;
  };

  virtual ~UDPSocket() = default;

  [[nodiscard]] virtual Kind kind() const = 0;
  // The family marker of a direct socket: 4 or 6 (the program's own markers,
  // not the system's constants); 0 for a relayed transport.
  [[nodiscard]] virtual uint8_t family() const = 0;
  // The descriptor of a direct socket (for socket options such as the firewall
  // mark); -1 for a relayed transport.
  [[nodiscard]] virtual int32_t fd() const { return -1; }

  // Sends one non-empty datagram. Returns the number of bytes sent, 0 when
  // nothing went out; failures are never reported otherwise (a relayed
  // transport records them in its relay state). A direct socket sends only to
  // its own family and returns 0 for the other.
  virtual uint32_t send_to(std::span<const uint8_t> datagram,
                           const common::SocketAddress& destination) = 0;

  // Sends datagrams to one destination, in order, with as few system calls
  // as the transport can (a direct socket: one sendmmsg, with UDP GSO where
  // the kernel has it). Returns how many went out; failures are handled as
  // send_to's. By default one send_to each.
  virtual uint32_t send_batch(std::span<const std::span<const uint8_t>> datagrams,
                              const common::SocketAddress& destination) {
    uint32_t sent = 0;
    for (const std::span<const uint8_t> d : datagrams) sent += send_to(d, destination) > 0 ? 1 : 0;
    return sent;
  }

  // Whether the next recv_from returns at once: datagrams of a receive batch
  // are waiting (or, after a batch that came full, the transport looks for
  // more without waiting). The UDP handler writes out what it holds for the
  // interface before a receive that may wait.
  [[nodiscard]] virtual bool has_buffered() const { return false; }

  // Receives at most one datagram into `buffer` (65535 bytes). Waits at most the
  // transport's receive time-out (100 ms). Nothing received, the time-out
  // included: UDPRead with the error number (0 for a relayed transport).
  [[nodiscard]] virtual common::Result<Received, DeviceError> recv_from(
      std::span<uint8_t> buffer) = 0;

  // Ends the transport's use while other holders may still hold it: a direct
  // socket is shut down in both directions (a thread blocked in recv_from
  // returns at once; the descriptor closes with the last holder), a relayed
  // transport closes its relay. Sends and receives fail afterwards.
  virtual void stop() = 0;

  // The relay state the text API reports for the device's TURN-side slot: a
  // relayed transport gives the text of its relay state ("invalid", "valid",
  // "alloc_failed", "disabled"); a direct socket is "disabled".
  [[nodiscard]] virtual std::string_view relay_state() const { return "disabled"; }

  // "UDPSocket(direct)" or "UDPSocket(relayed)"; no fields.
  [[nodiscard]] std::string_view debug_text() const {
    return kind() == Kind::Direct ? "UDPSocket(direct)" : "UDPSocket(relayed)";
  }
};

}  // namespace glenwick::device
