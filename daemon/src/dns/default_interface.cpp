/*
 * Finds the host's default network interface by joining two kernel views: the IPv4 routing table,
 * which names the interface and gateway, and the interface list, which supplies index and
 * addresses. When the table has no usable default route, the source address the kernel picks for
 * an outbound UDP socket is matched against the interface addresses instead. The chosen entry is
 * copied and completed with the gateway and the configured name servers. Nothing is cached, so
 * each call sees the current state.
 */
#include "daemon/src/dns/default_interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "daemon/src/dns/resolv_conf.h"
#include "daemon/src/log/log_targets.h"

namespace wendral::network {
namespace {

struct DefaultRoute {
  std::string interface;
  common::IpAddress gateway;
};

// Accepts bare hex digits and insists that the whole text is consumed, so an empty field, "0x10"
// or a value above 32 bits gives none.
std::optional<uint32_t> hex32(std::string_view text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The kernel's IPv4 routing table of this thread's namespace: the default
// route (destination and mask 0, up) with the lowest metric.
std::optional<DefaultRoute> default_route() {
  // Network namespaces belong to threads: /proc/self would show the main thread's table, so it
  // serves just as a fallback when the per-thread path cannot be opened.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) in.open("/proc/self/net/route");
  std::string line;
  std::getline(in, line);  // header
  std::optional<DefaultRoute> best;
  uint32_t best_metric = 0;
  for (int n = 0; n < 100'000 && std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const auto d = hex32(dest), g = hex32(gateway), f = hex32(flags), m = hex32(mask);
    uint32_t met = 0;
    std::from_chars(metric.data(), metric.data() + metric.size(), met);
    if (!d || !g || !f || !m || *d != 0 || *m != 0 || (*f & RTF_UP) == 0) continue;
    // On equal metrics the route listed first stays.
    if (best && met >= best_metric) continue;
    // The file holds addresses in network byte order read as a host number.
    best = DefaultRoute{iface, common::IpAddress::v4(ntohl(*g))};
    best_metric = met;
  }
  return best;
}

uint8_t prefix_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  uint8_t bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = static_cast<uint8_t>(std::popcount(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (uint8_t b : m->sin6_addr.s6_addr) bits = static_cast<uint8_t>(bits + std::popcount(b));
  }
  return bits;
}

std::optional<common::IpAddress> ip_of(const sockaddr* a) {
  if (a == nullptr) return std::nullopt;
  if (a->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(a);
    return common::IpAddress::v4(ntohl(s->sin_addr.s_addr));
  }
  if (a->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(a);
    std::array<uint8_t, 16> bytes{};
    std::copy(std::begin(s->sin6_addr.s6_addr), std::end(s->sin6_addr.s6_addr), bytes.begin());
    return common::IpAddress::v6(bytes);
  }
  // Other families, such as the link-level entries getifaddrs also returns, carry no IP address.
  return std::nullopt;
}

// Every interface with its addresses, in the kernel's order.
std::vector<InterfaceDescription> interfaces() {
  std::vector<InterfaceDescription> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    InterfaceDescription* entry = nullptr;
    // getifaddrs returns one node per address, so an interface with an IPv4 and an IPv6 address
    // appears repeatedly and is merged by name. The pointer is looked up anew for each node
    // because push_back may move the entries.
    for (auto& e : out) {
      if (e.name == it->ifa_name) entry = &e;
    }
    if (entry == nullptr) {
      out.push_back({it->ifa_name, if_nametoindex(it->ifa_name), {}, {}, {}, {}});
      entry = &out.back();
    }
    // The entry already exists here, so an interface without an IP address is still listed, with
    // empty address lists.
    const auto ip = ip_of(it->ifa_addr);
    if (!ip) continue;
    const auto network = netutils::IpNetwork::make(*ip, prefix_of(it->ifa_netmask));
    if (!network) continue;
    (ip->is_v4() ? entry->ipv4 : entry->ipv6).push_back(*network);
  }
  freeifaddrs(list);
  return out;
}

std::vector<common::IpAddress> dns_servers(const dns::ResolverSettings& settings) {
  std::ifstream in(settings.resolv_conf_path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<common::IpAddress> out;
  auto conf = dns::parse_resolv_conf(text.str(), settings.name_server_port);
  // A configuration that cannot be parsed costs just the server list; the interface is still
  // reported.
  if (!conf) return out;
  for (const auto& server : conf->name_servers) {
    if (auto ip = common::IpAddress::parse(server.address.to_string())) out.push_back(*ip);
  }
  return out;
}

}  // namespace

std::optional<common::IpAddress> get_local_ipv4() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(1);
  probe.sin_addr.s_addr = htonl(0x0AFEFEFE);  // 10.254.254.254
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  std::optional<common::IpAddress> out;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0 &&
      connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof(probe)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_addr.s_addr != 0) {
    out = common::IpAddress::v4(ntohl(local.sin_addr.s_addr));
  }
  close(fd);
  return out;
}

std::optional<InterfaceDescription> default_interface_and_local_ip(
    std::string_view excluded, const dns::ResolverSettings& settings) {
  const auto route = default_route();
  const auto all = interfaces();
  const InterfaceDescription* found = nullptr;
  if (route) {
    for (const auto& e : all) {
      // Points into `all`, which must stay unchanged until the entry is copied below.
      if (e.name == route->interface) found = &e;
    }
  } else {
    const auto local = get_local_ipv4();
    if (!local) {
      common::log::error(kNetworkTarget, "Error determining default interface: {}",
                         "Local IP address not found");
      return std::nullopt;
    }
    for (const auto& e : all) {
      for (const auto& n : e.ipv4) {
        // When several interfaces hold the address, the first one wins.
        if (n.address() == *local && found == nullptr) found = &e;
      }
    }
  }
  // Also reached with a route, when the interface it names is not in the list, for instance
  // because it vanished between the two reads.
  if (found == nullptr) {
    common::log::error(kNetworkTarget, "Error determining default interface: {}",
                       "Default Interface not found");
    return std::nullopt;
  }
  // No second choice is tried: if the excluded interface holds the lowest-metric default route,
  // the result is none even when another default route exists.
  if (found->name == excluded) return std::nullopt;
  InterfaceDescription out = *found;
  if (route) out.gateway = route->gateway;
  out.dns_servers = dns_servers(settings);
  return out;
}

}  // namespace wendral::network
