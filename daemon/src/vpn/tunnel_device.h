#pragma once
// What the VPN record keeps of its tunnel: the running device (dropping it
// stops the device) and the interface's overlay address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.h"
#include "common/result.h"
#include "common/socket_address.h"

namespace wendral::vpn {

// The running tunnel device as the orchestration sees it. Made and dropped by
// the thread that holds the VPN record.
class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // Whether the device's listen sockets are open.
  [[nodiscard]] virtual bool listening() const = 0;
  // A TURN allocation on `server` with these credentials, written into the
  // device's TURN relay record and made there, under the device's read lock;
  // blocks until the allocation succeeded or gave up (the TURN client's
  // bound). The error is the allocation's text ("Turn admin not set" for a
  // device without a TURN relay record).
  [[nodiscard]] virtual common::Status turn_allocate(const common::SocketAddress& server,
                                                     std::string_view username,
                                                     std::string_view password) {
    (void)server, (void)username, (void)password;
    return common::fail("Turn admin not set");
  }
  // The relayed address the device holds: its TURN relay record's, else its
  // relayed transport's; none for a device without either.
  [[nodiscard]] virtual std::optional<common::SocketAddress> relayed_address() const {
    return std::nullopt;
  }
};

// The interface (overlay) address as the configuration gives it.
struct InterfaceAddress {
  common::IpAddress ip;
  uint8_t prefix = 32;
  [[nodiscard]] std::string text() const;  // "10.1.2.3/24"
  bool operator==(const InterfaceAddress&) const = default;
};

}  // namespace wendral::vpn
