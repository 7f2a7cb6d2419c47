#pragma once
// What the VPN record keeps of its tunnel: the running device (dropping it
// stops the device) and the interface's overlay address.

#include <cstdint>
#include <string>

#include "common/ip_address.h"

namespace wendral::vpn {

// The running tunnel device as the orchestration sees it. Made and dropped by
// the thread that holds the VPN record.
class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // Whether the device's listen sockets are open.
  [[nodiscard]] virtual bool listening() const = 0;
};

// The interface (overlay) address as the configuration gives it.
struct InterfaceAddress {
  common::IpAddress ip;
  uint8_t prefix = 32;
  [[nodiscard]] std::string text() const;  // "10.1.2.3/24"
  bool operator==(const InterfaceAddress&) const = default;
};

}  // namespace wendral::vpn
