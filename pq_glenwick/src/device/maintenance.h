#pragma once
// The duties of the device's maintenance threads that need no system call:
// the local-address update of IP detection and the global keep-alive check.
// The threads themselves (and the probe of the host's outbound address) are in
// device_unix/maintenance_threads.h.
//
// Threads: each function runs on its maintenance thread with the device lock
// held shared.

#include <optional>

#include "common/clock.h"
#include "common/ip_address.h"
#include "pq_glenwick/src/device/device.h"

namespace glenwick::device {

// Whether a peer reached at `ip` counts as reached at a public address, which
// makes the global keep-alive unnecessary. IPv4: everything outside
// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16. IPv6: everything except ::,
// ::1, ::ffff:0:0/96, 64:ff9b:1::/48, 100::/64 and 2001::/23 (where
// 2001:1::1, 2001:1::2, 2001:3::/32, 2001:4:112::/48 and 2001:20::/28 are
// public again).
[[nodiscard]] bool is_public_address(const common::IpAddress& ip);

// IP detection's step: stores `detected` (an absent value too) as the
// device's detected local IPv4 address when it differs from the stored one.
void store_detected_local_ip(const Device& device, const std::optional<common::IpAddress>& detected);

// The global keep-alive: one zero byte to the device's global keep-alive
// address (normally its STUN server) at most every 25 s, through the IPv4
// listen socket and the TURN-side transport, so that the NAT keeps the public
// address the peers use, unless a peer is already reached at a public
// address (whose traffic does that). Each send is logged at Info with its
// way ("Sending global keep-alive to {} through the TURN relay"). Time comes
// from the device's clock.
class GlobalKeepalive {
 public:
  static constexpr common::Seconds kInterval{25};
  static constexpr uint8_t kDatagram = 0;

  // The first check comes kInterval after this.
  explicit GlobalKeepalive(common::MonoTime start) : last_check_(start) {}

  // One pass of the thread (every 250 ms): a check when more than kInterval has
  // passed since the last one. The peer scan holds update_lock (the walk over
  // all peers), the peer map and each peer in turn; nothing is sent while any
  // of them is held.
  void pass(const Device& device);

 private:
  common::MonoTime last_check_;
};

}  // namespace glenwick::device
