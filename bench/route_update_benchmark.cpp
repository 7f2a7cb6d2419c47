// The route computation of one update for 500 peers (each with a public
// address, excluded from the exit routes, and a routed subnet) and 500 more
// routed subnets, with an exit route: both sets and their difference against
// the installed lists, timed apart from the commands (no command runs).
// Budget: 1 % of the 5 s update period (50 ms).

#include <benchmark/benchmark.h>

#include <cstdio>

#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "common/log.h"
#include "daemon/src/vpn/routes.h"

namespace {

namespace vpn = wendral::vpn;
using netutils::IpNetwork;

constexpr int kPeers = 500;
constexpr int kSubnets = 500;
constexpr double kBudgetSeconds = 0.050;

IpNetwork net(const std::string& text) { return *IpNetwork::parse(text); }

vpn::ConfigPeers make_peers() {
  vpn::ConfigPeers peers;
  for (int n = 1; n <= kPeers; ++n) {
    vpn::ConfigPeer p;
    p.allowed_ips_for_routing = {net(fmt::format("100.64.{}.{}/32", n / 250, n % 250 + 1)),
                                 net(fmt::format("10.{}.{}.0/24", n / 250, n % 250))};
    // Peers spread over the address space, as public addresses are.
    const uint32_t spread = uint32_t(n) * 2654435761u;
    p.addressinfo.public_addr_v4 = common::SocketAddress(common::IpAddress::v4(spread), 40000);
    peers.emplace(*vpn::EndpointId::parse(fmt::format("00000000-0000-0000-0000-{:012x}", n)),
                  std::move(p));
  }
  // The routed subnets beyond one per peer go to the first peers.
  int extra = kSubnets - kPeers;
  for (auto it = peers.begin(); extra > 0 && it != peers.end(); ++it, --extra) {
    it->second.allowed_ips_for_routing.push_back(net(fmt::format("172.16.{}.0/24", extra)));
  }
  return peers;
}

void BM_RouteComputation500Peers(benchmark::State& state) {
  const vpn::ConfigPeers peers = make_peers();
  const std::vector<IpNetwork> exclusions{net("192.168.0.0/16")};
  const vpn::RouteCommandRunner* none = nullptr;
  const vpn::RouteTarget target{"wg0", false, none};
  size_t routes = 0;
  for (auto _ : state) {
    std::vector<IpNetwork> high_installed;
    std::vector<IpNetwork> low_installed;
    vpn::ExitRouteInputs in;
    in.peers = &peers;
    in.exclusions = &exclusions;
    const vpn::RouteSets high = vpn::high_priority_sets(true, in);
    vpn::install_route_set(target, high.v4, high.v6, high_installed, true);
    vpn::install_route_set(target, vpn::low_priority_set(peers, true),
                           netutils::RouteSet(common::IpFamily::kV6), low_installed, false);
    routes = high_installed.size() + low_installed.size();
    benchmark::DoNotOptimize(routes);
  }
  state.counters["routes"] = double(routes);
}
BENCHMARK(BM_RouteComputation500Peers)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  common::log::set_max_level(common::log::Level::Info);
  return bench::run_and_print_ratios(
      argc, argv, "Route computation, 500 peers and 500 subnets, against its 50 ms budget:",
      [](const bench::RatioReporter& r) {
        const double t = r.seconds("BM_RouteComputation500Peers/real_time");
        if (t < 0) return;
        bench::summary_printf("%-42s %9.1f us = %5.2f %% of the budget\n",
                              "BM_RouteComputation500Peers", t * 1e6, 100.0 * t / kBudgetSeconds);
      });
}
