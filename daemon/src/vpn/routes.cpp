// Route sets for the exit node and the mesh, the difference against what is
// installed, and the `ip route` commands for that difference (see routes.h).

#include "daemon/src/vpn/routes.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "common/log.h"
#include "daemon/src/dns/default_interface.h"
#include "daemon/src/dns/host_resolution.h"
#include "daemon/src/log/log_targets.h"
#include "daemon/src/vpn/bring_up.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

using netutils::IpNetwork;
using netutils::RouteSet;

constexpr std::string_view kCommandTarget = routing_linux::kLogTarget;

IpNetwork host_route(const common::IpAddress& address) { return IpNetwork::host(address); }

IpNetwork host_route(const dns::Ipv4& address) {
  return IpNetwork::host(common::IpAddress::v4(address.to_uint()));
}

// The line numbers (from 1) that `ip -batch` reports as failed ("Command
// failed -:N" on its standard error).
std::vector<size_t> failed_batch_lines(std::string_view errors) {
  // A line "Command failed -:12" yields 12; the marker without a digit after it yields nothing.
  constexpr std::string_view kFailed = "Command failed -:";
  std::vector<size_t> lines;
  for (size_t at = errors.find(kFailed); at != std::string_view::npos;
       at = errors.find(kFailed, at + 1)) {
    size_t n = 0;
    size_t i = at + kFailed.size();
    for (; i < errors.size() && errors[i] >= '0' && errors[i] <= '9'; ++i) {
      n = n * 10 + size_t(errors[i] - '0');
      // Stops long before size_t could overflow on a long run of digits. The oversized number is
      // still returned, and add_route drops it because it lies beyond the batch.
      if (n > (size_t(1) << 31)) break;
    }
    if (i > at + kFailed.size()) lines.push_back(n);
  }
  return lines;
}

}  // namespace

RouteCommandRunner shell_route_runner() {
  return [](std::string_view line, std::string_view input) {
    return routing_linux::run_shell_command_with_input(line, input);
  };
}

RouteChanges compute_route_set(const RouteSet& v4, const RouteSet& v6,
                               std::vector<IpNetwork>& installed) {
  std::vector<IpNetwork> fresh;
  v4.append_prefixes(fresh);
  v6.append_prefixes(fresh);
  // std::set_difference needs both inputs in the same order. installed has it already: it is the
  // sorted list of the previous call, and install_route_set only erases from it, which keeps the
  // order.
  std::stable_sort(fresh.begin(), fresh.end());
  RouteChanges changes;
  // Both lists are sorted: one merge walk.
  std::set_difference(installed.begin(), installed.end(), fresh.begin(), fresh.end(),
                      std::back_inserter(changes.to_delete));
  // With {P, Q} installed and {Q, R} computed, P ends up in to_delete and R in to_add, while Q
  // causes no command.
  std::set_difference(fresh.begin(), fresh.end(), installed.begin(), installed.end(),
                      std::back_inserter(changes.to_add));
  // The list is replaced before any command has run, so it is only correct once install_route_set
  // has taken the failed adds out again.
  installed = std::move(fresh);
  return changes;
}

std::vector<IpNetwork> add_route(const RouteTarget& target, const std::vector<IpNetwork>& to_delete,
                                 const std::vector<IpNetwork>& to_add, bool high_priority) {
  std::vector<IpNetwork> failed;
  // An empty result reads as "no add failed", so install_route_set keeps the computed list whole.
  // The same holds below when there is no runner.
  if (target.externally_managed) return failed;
  const std::string& dev = target.interface_name;
  if (target.run == nullptr) return failed;
  // The name is written unquoted into each batch line, where a space or line break in it would
  // change the command or start another one.
  if (!interface_name_allowed(dev)) {
    if (!to_add.empty() || !to_delete.empty()) {
      common::log::error(kCommandTarget, "Refusing route commands for interface name {:?}", dev);
    }
    for (const auto& n : to_add) {
      // IPv6 networks are not reported as failed: they would leave the installed list and come
      // back as new adds on each update.
      if (n.is_v4()) failed.push_back(n);
    }
    return failed;
  }
  const uint32_t metric = high_priority ? kHighRouteMetric : kLowRouteMetric;
  // The batch, and for each of its lines the add it makes (none for a delete).
  std::string batch;
  // Entry i belongs to batch line i + 1, so each line appended to batch needs exactly one entry
  // here, deletes included. Otherwise a failure would be charged to the wrong network.
  std::vector<std::optional<IpNetwork>> line_adds;
  for (const auto& n : to_add) {
    common::log::debug(kCommandTarget, "add_route {} to handle {} high priority {}", n, dev,
                       high_priority);
    // A skipped IPv6 network gets neither a batch line nor a failure. It stays in the installed
    // list, so it is not offered again while the computed set holds it.
    if (!n.is_v4()) {
      common::log::debug(kCommandTarget, "add_route for IPv6 not implemented");
      continue;
    }
    // "replace" also succeeds when the route already exists, for instance one left from an earlier
    // run, where "add" would report an error.
    fmt::format_to(std::back_inserter(batch), "route replace {} dev {} metric {}\n", n, dev, metric);
    line_adds.emplace_back(n);
  }
  // Deletes follow the adds so that, when a wide prefix is split into narrower ones, the narrower
  // routes are in place before the wide one goes.
  for (const auto& n : to_delete) {
    common::log::debug(kCommandTarget, "del_route {} from handle {}", n, dev);
    if (!n.is_v4()) {
      common::log::debug(kCommandTarget, "del_route for IPv6 not implemented");
      continue;
    }
    fmt::format_to(std::back_inserter(batch), "route del {} dev {}\n", n, dev);
    line_adds.emplace_back(std::nullopt);
  }
  if (line_adds.empty()) return failed;
  auto outcome = (*target.run)(kRouteBatchCommand, batch);
  std::vector<size_t> failed_lines;
  if (!outcome) {
    common::log::error(kCommandTarget, "route batch of {} lines failed: {}", line_adds.size(),
                       outcome.error().debug());
  } else if (!outcome->status.success()) {
    // With -force, ip carries on after a failed line and ends with a non-zero status, so only its
    // error text tells which routes are absent.
    failed_lines = failed_batch_lines(outcome->errors);
    common::log::error(kCommandTarget, "route batch of {} lines: {}, {} line(s) failed",
                       line_adds.size(), outcome->status.text(), failed_lines.size());
  } else {
    return failed;
  }
  // Without a line named (it could not run, was killed, or said nothing
  // usable), every add counts as failed.
  const bool all = failed_lines.empty();
  // Only the new length matters here: the loop below then counts through the lines itself and
  // ignores the zeros that resize puts in.
  if (all) failed_lines.resize(line_adds.size());
  for (size_t i = 0; i < failed_lines.size(); ++i) {
    const size_t line = all ? i + 1 : failed_lines[i];
    // Numbers outside the batch are ignored, and so are failed deletes, whose entry is empty: the
    // result speaks of adds alone.
    if (line == 0 || line > line_adds.size() || !line_adds[line - 1]) continue;
    const IpNetwork& n = *line_adds[line - 1];
    // Logged per route only when ip named the line. When the whole batch fails, the single error
    // above stands for what could be tens of thousands of routes.
    if (!all) common::log::error(kCommandTarget, "add_route failed: {} dev {} metric {}", n, dev, metric);
    failed.push_back(n);
  }
  // install_route_set looks networks up here by binary search, which needs sorted input.
  // Duplicates arise when ip names one line twice. The early return for a refused name needs no
  // sort, since to_add arrives sorted from compute_route_set.
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  return failed;
}

void install_route_set(const RouteTarget& target, const RouteSet& v4, const RouteSet& v6,
                       std::vector<IpNetwork>& installed, bool high_priority) {
  const RouteChanges changes = compute_route_set(v4, v6, installed);
  const auto failed = add_route(target, changes.to_delete, changes.to_add, high_priority);
  if (failed.empty()) return;
  // Erasing keeps the remaining networks in order, as the next compute_route_set requires.
  std::erase_if(installed, [&](const IpNetwork& n) {
    return std::binary_search(failed.begin(), failed.end(), n);
  });
}

RouteSets high_priority_sets(bool has_exit_route, const ExitRouteInputs& in) {
  RouteSets sets;
  // Empty sets are how the exit routes are withdrawn: compared with the installed list, they turn
  // each earlier route into a delete.
  if (!has_exit_route) return sets;
  std::vector<IpNetwork> exclusions = in.host_services;
  if (in.stun_servers != nullptr) {
    // STUN queries have to leave by the host's own connection; sent through the exit node, they
    // would report that node's public address instead.
    for (const auto& [address, credentials] : *in.stun_servers) {
      exclusions.push_back(host_route(address.ip()));
    }
  }
  if (in.peers != nullptr) {
    for (const auto& [id, peer] : *in.peers) {
      const auto& info = peer.addressinfo;
      // Without a public address there is nothing to compare for the shared NAT below, so the
      // peer's LAN address is not excluded either.
      if (!info.public_addr_v4) continue;
      exclusions.push_back(host_route(info.public_addr_v4->ip()));
      // A peer behind the same NAT is reached on its LAN address.
      if (in.public_address && in.public_address->ip() == info.public_addr_v4->ip() &&
          info.lan_addr_v4) {
        exclusions.push_back(host_route(info.lan_addr_v4->ip()));
      }
    }
  }
  // The address towards which the local IPv4 address is probed.
  exclusions.push_back(host_route(common::IpAddress::v4(0x0AFEFEFE)));
  if (in.exclusions != nullptr) {
    exclusions.insert(exclusions.end(), in.exclusions->begin(), in.exclusions->end());
  }
  // This set serves the log lines alone; the removal further down walks exclusions itself.
  RouteSet v6_excluded(common::IpFamily::kV6);
  for (const auto& n : exclusions) v6_excluded.add(n);
  for (const auto& n : v6_excluded.prefixes()) {
    common::log::error(kRoutingTarget, "Excluding v6 subnet {}", n);
  }
  sets.v4 = RouteSet::full(common::IpFamily::kV4);
  sets.v6 = RouteSet::full(common::IpFamily::kV6);
  for (const auto& n : exclusions) {
    if (n.is_v4()) {
      sets.v4.remove(n);
    } else {
      sets.v6.remove(n);
    }
  }
  return sets;
}

RouteSet low_priority_set(const ConfigPeers& peers, bool multicast) {
  RouteSet set(common::IpFamily::kV4);
  set.add(*IpNetwork::parse("100.64.0.0/10"));
  const IpNetwork everything = *IpNetwork::parse("0.0.0.0/0");
  for (const auto& [id, peer] : peers) {
    const auto& routed = peer.allowed_ips_for_routing;
    // Starting at 1 also covers a peer with an empty list or just its own address: the loop body
    // does not run.
    for (size_t i = 1; i < routed.size(); ++i) {  // the first is the peer's own OVL address
      const IpNetwork& n = routed[i];
      if (!n.is_v4()) continue;
      // Exit traffic belongs to high_priority_sets, which cuts the exclusions out of the range;
      // here the whole range would go in uncut. Narrower networks of an exit node are still added.
      if (peer.is_exit_node && n == everything) continue;
      set.add(n);
    }
  }
  if (multicast) set.add(*IpNetwork::parse("224.0.0.0/4"));
  return set;
}

std::vector<IpNetwork> host_service_exclusions(const SessionRef& session,
                                               std::string_view telemetry_host) {
  network::ClientSession& client = session.client;
  std::vector<IpNetwork> out;
  const auto interface =
      network::default_interface_and_local_ip(client.interface_name, client.resolver_settings);
  if (interface && interface->gateway && interface->gateway->is_v4()) {
    out.push_back(host_route(*interface->gateway));
  } else {
    // The local address is looked up here just to choose the reason in the message; the function
    // goes on and collects the other services.
    common::log::error(kNetworkTarget, "Error determining default gateway: {}",
                       network::get_local_ipv4() ? "Default Gateway not found"
                                                 : "Local IP address not found");
  }
  // Tested apart from the gateway, so an interface without a usable gateway still contributes its
  // DNS servers.
  if (interface) {
    for (const auto& dns : interface->dns_servers) {
      if (dns.is_v4()) out.push_back(host_route(dns));
    }
  }
  const auto control = network::resolve_control_service_address(client);
  if (control.empty()) {
    common::log::error(kNetworkTarget, "No resolved IPv4 addresses found for the Control Service");
  }
  for (const auto& a : control) out.push_back(host_route(a));
  std::string_view host = telemetry_host;
  // Cuts a port off at the last colon: "name:443" becomes "name", and ":443" becomes empty and is
  // skipped below.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!host.empty()) {
    for (const auto& a : network::resolve_host(client, host)) out.push_back(host_route(a));
  }
  // With DNS over HTTPS, name lookups go to these two resolvers, so they need a path outside the
  // tunnel just as the interface's DNS servers do.
  if (client.name_resolution.use_dns_over_https) {
    out.push_back(host_route(client.resolver_settings.primary_doh.address));
    out.push_back(host_route(client.resolver_settings.secondary_doh.address));
  }
  return out;
}

}  // namespace wendral::vpn

namespace wendral::vpn {

// The tick's route step: periodic every 5 s, or when asked for.
void VPN::update_routes(const SessionRef& session, TickPass&) {
  const common::WallTime now = env_.clock->wall_now();
  // The timer only raises the flag that other code raises on request, so both causes share one run
  // when they fall into the same tick.
  if (now >= next_route_update) {
    common::log::debug(kVpnTarget, "Periodic OS routing update (including exit node routes) triggered");
    routes_update_wanted = true;
  }
  if (!routes_update_wanted) return;
  common::log::debug(kVpnTarget, "Updating routes.");
  common::log::debug(kVpnTarget, "this_endpoint_is_exit_node={}. There are {} exit node peers",
                     exit_nodes.this_endpoint_is_exit_node, exit_nodes.exit_node_peers.size());
  // An unset runner becomes a null pointer, on which add_route runs no command.
  const RouteTarget target{session.client.interface_name,
                           session.fields.externally_managed_interface,
                           env_.run_route_command ? &env_.run_route_command : nullptr};
  const bool has_exit_route = subnets.routes.contains(*netutils::IpNetwork::parse("0.0.0.0/0"));
  ExitRouteInputs inputs;
  // Collecting the host services resolves names, so it is done only with an exit route;
  // high_priority_sets would ignore them otherwise.
  if (has_exit_route && env_.host_route_exclusions) inputs.host_services = env_.host_route_exclusions(session);
  // The inputs borrow these containers by pointer; they are read only within the call below. The
  // STUN map is the one discover_public_address last built.
  inputs.stun_servers = &session.fields.stun_relay_servers;
  inputs.peers = &config_peers;
  inputs.public_address = public_address;
  inputs.exclusions = &session.fields.exit_node_exclusions;
  const RouteSets high = high_priority_sets(has_exit_route, inputs);
  // Each priority has an installed list of its own, so one set is never compared with what the
  // other put in place.
  install_route_set(target, high.v4, high.v6, installed_high_routes, true);
  install_route_set(target, low_priority_set(config_peers, multicast_forwarding),
                    netutils::RouteSet(common::IpFamily::kV6), installed_low_routes, false);
  // Counted from the start of this run, whatever caused it: with a 5 s period, a requested run at
  // second 3 moves the next periodic one to second 8.
  next_route_update = now + kRouteUpdateInterval;
  // Cleared even if some adds failed; those wait for the next periodic or requested run.
  routes_update_wanted = false;
}

}  // namespace wendral::vpn
