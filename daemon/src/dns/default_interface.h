#pragma once
// The host's default network interface and its outbound local IPv4 address,
// read from the kernel of the calling thread's network namespace: the
// interface of the lowest-metric default IPv4 route is the default one; without
// such a route, the interface that holds the outbound local address is. The
// DNS servers come from the resolver configuration named in the settings.
//
// Any thread; blocks only on short kernel reads. Log target
// "quillfern_libwendral::network".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "daemon/src/dns/resolver_settings.h"
#include "netutils/src/ip_network.h"

namespace wendral::network {

struct InterfaceDescription {
  std::string name;
  uint32_t index = 0;
  std::vector<netutils::IpNetwork> ipv4;  // in the kernel's order
  std::vector<netutils::IpNetwork> ipv6;
  std::vector<common::IpAddress> dns_servers;  // IPv4 or IPv6
  std::optional<common::IpAddress> gateway;    // of the default route, when there is one
};

// The local IPv4 address the host would use towards 10.254.254.254 (a UDP
// socket bound to 0.0.0.0:0 and connected there; nothing is sent); none when
// there is no route or address.
[[nodiscard]] std::optional<common::IpAddress> get_local_ipv4();

// The default interface, or none: after Error "Error determining default
// interface: {reason}" ("Local IP address not found", "Default Interface not
// found") when it cannot be found, silently when it is `excluded` (the
// tunnel's own interface).
[[nodiscard]] std::optional<InterfaceDescription> default_interface_and_local_ip(
    std::string_view excluded, const dns::ResolverSettings& settings = {});

}  // namespace wendral::network
