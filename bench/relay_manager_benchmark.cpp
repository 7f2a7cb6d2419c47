// What the relay manager's way from a fresh record to Running costs, against
// Debian's coturn and the control-service fixture (HTTPS) in a test-made
// namespace with an in-process tunnel device, next to its parts in one run:
//   bare_allocation     one TURN allocation (Allocate with its 401 challenge)
//                       into the device's TURN record (TunnelDevice::turn_allocate);
//   fixture_round_trip  one signed GET of the relay credentials;
//   fresh_to_running    one step from an empty slot to Running: the relay list
//                       fetch, the credentials, the allocation,
//                       "enable_turn=true" through the device API and the
//                       relayed address POST.
// The summary prints fresh_to_running / (bare_allocation + 2 round trips)
// (target: at most 1.2), and the same with the three control-service requests
// the fresh record makes. Needs root; the machine is shared, so figures vary
// from run to run.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/run_summary.h"
#include "common/log.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/tests/netns/relay_rig.h"

namespace {

using wendral::vpn::RelayStatus;
using wendral::vpn::testing::RelayRig;

RelayRig* rig = nullptr;

void bare_allocation(benchmark::State& state) {
  const auto& turn = rig->coturn.settings();
  for (auto _ : state) {
    const common::Status done = rig->ns.run(
        [&] { return rig->vpn->device->turn_allocate(rig->server(), turn.user, turn.password); });
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
  }
}

void fixture_round_trip(benchmark::State& state) {
  for (auto _ : state) {
    if (!rig->credentials_round_trip()) {
      state.SkipWithError("the fixture did not answer");
      return;
    }
  }
}

void fresh_to_running(benchmark::State& state) {
  for (auto _ : state) {
    // Untimed: the relay of the previous round is switched off, as a fresh
    // record finds the device.
    state.PauseTiming();
    const auto off = wendral::vpn::wg_send(rig->vpn->device_client, "set=1", "enable_turn=false");
    rig->clear_record();
    state.ResumeTiming();
    if (!off) {
      state.SkipWithError("enable_turn=false");
      return;
    }
    rig->step();
    const auto record = rig->record();
    if (!record || record->status != RelayStatus::Running) {
      state.SkipWithError("the step did not reach Running");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(&argc, argv)) return 1;
  if (!glenwick::testing::TestNamespace::available()) {
    std::fprintf(stderr, "relay_manager_benchmark needs root (network namespaces); skipped\n");
    return 0;
  }
  common::log::set_max_level(common::log::Level::Warn);
  RelayRig the_rig("b26");
  if (const common::Status started = the_rig.start(); !started) {
    std::fprintf(stderr, "rig: %s\n", started.error().message.c_str());
    return 1;
  }
  rig = &the_rig;
  // coturn relays on 148 ports and keeps a replaced allocation until it
  // expires: bounded iteration counts.
  benchmark::RegisterBenchmark("bare_allocation", bare_allocation)
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fixture_round_trip", fixture_round_trip)
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("fresh_to_running", fresh_to_running)
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);

  const double allocation = summary.get("bare_allocation", "real_s");
  const double round_trip = summary.get("fixture_round_trip", "real_s");
  const double running = summary.get("fresh_to_running", "real_s");
  if (allocation > 0 && round_trip > 0 && running > 0) {
    bench::summary_printf(
        "\nfresh to Running %.2f ms; bare allocation %.2f ms; fixture round trip %.2f ms\n",
        running * 1e3, allocation * 1e3, round_trip * 1e3);
    bench::summary_printf(
        "fresh / (allocation + 2 round trips) = %.2f (target <= 1.2); "
        "with the 3 requests made = %.2f\n",
        running / (allocation + 2 * round_trip), running / (allocation + 3 * round_trip));
  }
  the_rig.vpn->device.reset();
  benchmark::Shutdown();
  return 0;
}
