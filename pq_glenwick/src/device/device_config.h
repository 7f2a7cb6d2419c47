#pragma once
// The construction record of a device: what the orchestration hands to the
// device handle. The handle reads the fields below and keeps a copy of
// the whole record in the device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/socket_address.h"
#include "common/sync.h"

namespace glenwick::device {

struct DeviceConfig {
  // Absent: the interface is a TUN device. Present: injection mode; the text is
  // the external process's UDP socket address ("127.0.0.1:9000",
  // "[::1]:9000"), with which the device exchanges bare IP packets.
  std::optional<std::string> tunnel_interface_path_external;
  // Directory of the device's API socket; absent: "/var/run/wireguard".
  std::optional<std::string> socket_api_path;
  // The DNS server (an IP address with port 53) or none. Shared with the
  // orchestration, which may set it; construction copies it under its lock.
  std::shared_ptr<common::RwLock<std::optional<common::SocketAddress>>> dns_address =
      std::make_shared<common::RwLock<std::optional<common::SocketAddress>>>();
  // Local port of the injection socket on 127.0.0.1; 0: any free port.
  uint16_t injection_port = 0;
  // Read and write time-out of each text API connection: a client that stalls
  // for longer in a set command loses its connection and the device lock.
  common::Millis api_timeout{5000};
  // Whether the device uses the kernel's fast paths where it has them (a TUN
  // with offloads, UDP GSO and GRO, batched sends); false keeps the plain
  // path everywhere (what an older kernel gets; tests and benchmarks run both).
  bool offloads = true;
  // With offloads: the threads that share each data-path source (a direct
  // socket's receive side, the TUN's read side), each working on bursts of
  // its own (ReceiveLane, SendLane); unset: lanes_for_this_machine(); 0
  // counts as 1.
  std::optional<uint32_t> lanes;
};

}  // namespace glenwick::device
