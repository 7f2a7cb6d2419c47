/*
 * Sorts peer addresses into public and private, keeps the detected local address up to date, and
 * sends a one-byte keep-alive when no peer has a public address. IPv4 is judged on raw bytes, IPv6
 * on eight 16-bit groups. A keep-alive pass tests the clock first, then scans the peers, and reads
 * its target last, so one publicly reached peer ends it before anything is sent.
 */
#include "pq_glenwick/src/device/maintenance.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device {
namespace {

using Groups = std::array<uint16_t, 8>;

Groups groups_of(const common::IpAddress& ip) {
  const auto b = ip.bytes();
  Groups g{};
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  return g;
}

// The range is half-open: `to` itself is not tested, so (g, 0, 7) leaves the last group to the
// caller.
bool all_zero(const Groups& g, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (g[i] != 0) return false;
  }
  return true;
}

bool is_public_v6(const common::IpAddress& ip) {
  const Groups g = groups_of(ip);
  // :: and ::1
  if (all_zero(g, 0, 7) && g[7] <= 1) return false;
  // ::ffff:0:0/96, IPv4-mapped
  if (all_zero(g, 0, 5) && g[5] == 0xffff) return false;
  // 64:ff9b:1::/48, local-use IPv4/IPv6 translation
  if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 1) return false;
  // 100::/64, discard-only
  if (g[0] == 0x100 && all_zero(g, 1, 4)) return false;
  // 2001::/23, IETF protocol assignments, less its globally reachable parts
  if (g[0] == 0x2001 && g[1] < 0x200) {
    // A /23 leaves nine free bits in the second group, hence the bound 0x200 above. Inside it only
    // these four exceptions are public: 2001:20::1 passes as 0x20, while 2001:5::1 matches none
    // and is refused.
    const bool anycast = g[1] == 1 && all_zero(g, 2, 7) && (g[7] == 1 || g[7] == 2);
    const bool amt = g[1] == 3;
    const bool as112 = g[1] == 4 && g[2] == 0x112;
    const bool orchid = g[1] >= 0x20 && g[1] <= 0x2f;
    return anycast || amt || as112 || orchid;
  }
  return true;
}

}  // namespace

bool is_public_address(const common::IpAddress& ip) {
  if (ip.is_v6()) return is_public_v6(ip);
  const auto b = ip.bytes();
  // The mask keeps the upper four bits, which gives the /12: 172.31.x.x yields 16 and is private,
  // 172.32.x.x yields 32 and is not.
  const bool private_range = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                             (b[0] == 192 && b[1] == 168);
  return !private_range;
}

void store_detected_local_ip(const Device& device,
                             const std::optional<common::IpAddress>& detected) {
  // The read guard ends with this condition, so the write below does not wait on its own lock; an
  // unchanged address takes no write lock.
  if (*device.detected_local_ip().read() == detected) return;
  *device.detected_local_ip().write() = detected;
}

void GlobalKeepalive::pass(const Device& device) {
  const common::MonoTime now = device.clock().now();
  // The first test keeps the difference positive; exactly 25 s is still too early.
  if (now <= last_check_ || now - last_check_ <= kInterval) return;
  // Restarted before the scan, so a check that sends nothing also uses up the interval.
  last_check_ = device.clock().now();

  {
    auto walk = device.update_lock().lock();
    auto peers = device.peers().read();
    for (const auto& [key, shared] : *peers) {
      std::optional<common::SocketAddress> address;
      {
        auto peer = shared->read();
        address = peer->packet_addr(device.relay_protocol(), false);
      }
      if (address && is_public_address(address->ip())) return;
    }
  }

  // Copied out, so this lock is not held during the sends.
  const std::optional<common::SocketAddress> target = *device.global_keepalive_addr().read();
  if (!target) return;
  const std::array<uint8_t, 1> datagram = {kDatagram};
  // The line names the way: with a relay, one check sends twice to the same
  // address.
  const std::pair<const std::shared_ptr<UDPSocket>*, std::string_view> ways[] = {
      {&device.udp4(), "the IPv4 listen socket"}, {&device.turn_socket(), "the TURN relay"}};
  for (const auto& [transport, way] : ways) {
    // Either transport may be absent; the other is still tried.
    if (!*transport) continue;
    common::log::info(kDeviceTarget, "Sending global keep-alive to {} through {}", *target, way);
    (void)(*transport)->send_to(datagram, *target);
  }
}

}  // namespace glenwick::device
