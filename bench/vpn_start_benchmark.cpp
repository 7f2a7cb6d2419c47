// Start to a running VPN: the VPN start thread against the HTTPS
// control-service fixture in a test-made namespace, up to a real TUN device
// with its peers (the start capstone's rig). Needs root for the namespace.
//
// Two cases: with stored keys (the device is registered and approved already,
// so the start waits only for the event stream's hello) and with fresh keys
// (the start makes its own key pairs, the device registers pending and the
// fixture's administrator approves it through events as soon as the stream is
// open). Each reports its split: keys, login and approval (up to the relay
// servers), configuration fetch, bring-up. The stored-keys case also reports
// its ratio to the pauses the start must make: the device's 1 s settle pause
// and one half-second poll of the hello wait (the target is 1.5 at most).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/log.h"
#include "daemon/src/session/registry.h"
#include "daemon/tests/netns/vpn_start_rig.h"

namespace {

using wendral::session::testing::MilestoneSink;
using wendral::session::testing::VpnStartRig;
using glenwick::testing::TestNamespace;
using Steady = std::chrono::steady_clock;
namespace log = common::log;

constexpr double kPrescribedPausesMs = 1000 + 500;

struct Split {
  double keys = 0, login = 0, fetch = 0, bring_up = 0;
  void add(const MilestoneSink& s) {
    keys += s.ms("Starting session", "Attempting authentication with server");
    login += s.ms("Attempting authentication with server", "Starting VPN");
    fetch += s.ms("Starting VPN", "Initial config is");
    bring_up += s.ms("Initial config is", "VPN started");
  }
  void report(benchmark::State& state) const {
    const auto avg = [](double v) {
      return benchmark::Counter(v, benchmark::Counter::kAvgIterations);
    };
    state.counters["keys_ms"] = avg(keys);
    state.counters["login_approval_ms"] = avg(login);
    state.counters["config_fetch_ms"] = avg(fetch);
    state.counters["bring_up_ms"] = avg(bring_up);
  }
};

// One start; false (with the state told) when it did not run its VPN.
bool timed_start(benchmark::State& state, VpnStartRig& rig, MilestoneSink& sink, Split& split,
                 double& total_ms, const std::function<void()>& administrator, bool fresh_pq) {
  sink.clear();
  const auto t0 = Steady::now();
  auto cells = rig.start(administrator, fresh_pq);
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  if (cells->vpn_handle.load() == 0) {
    state.SkipWithError("the start did not run its VPN");
    return false;
  }
  state.SetIterationTime(ms / 1000);
  total_ms += ms;
  split.add(sink);
  wendral::session::stop_vpn_and_destroy_session(*rig.registry, cells->session_handle,
                                                 cells->vpn_handle);
  if (!rig.link_gone()) {
    state.SkipWithError("the stopped tunnel's link stayed");
    return false;
  }
  return true;
}

// Stored keys: a first start (not measured) registers the device, is approved
// and stores the keys; each measured start then waits only for the hello.
// Fresh keys: each measured start follows a forgotten device and key directory.
void run_starts(benchmark::State& state, bool fresh_keys) {
  if (!TestNamespace::available()) {
    state.SkipWithError("needs root (network namespaces)");
    return;
  }
  TestNamespace ns("i29-bench");
  VpnStartRig rig(ns);
  auto sink = std::make_shared<MilestoneSink>(MilestoneSink::Echo::kNone);
  log::ScopedSink scope(sink, log::Level::Debug);
  size_t stream = 1;
  const std::function<void()> approve = [&] { (void)rig.approve_through_events(stream++); };
  const std::function<void()> hello = [&] { (void)rig.hello(stream++); };
  Split split;
  double total_ms = 0;
  if (!fresh_keys) {
    auto cells = rig.start(approve);
    const bool ran = cells->vpn_handle.load() != 0;
    wendral::session::stop_vpn_and_destroy_session(*rig.registry, cells->session_handle,
                                                   cells->vpn_handle);
    if (!ran || !rig.link_gone()) {
      state.SkipWithError("the first start did not run its VPN");
      return;
    }
  }
  for (auto _ : state) {
    if (fresh_keys) rig.forget_device_and_keys();
    if (!timed_start(state, rig, *sink, split, total_ms, fresh_keys ? approve : hello,
                     fresh_keys)) {
      return;
    }
  }
  split.report(state);
  const double start_ms = total_ms / double(state.iterations());
  state.counters["start_ms"] = start_ms;
  if (!fresh_keys) state.counters["ratio_to_pauses"] = start_ms / kPrescribedPausesMs;
}

void BM_VpnStartStoredKeys(benchmark::State& state) { run_starts(state, false); }
void BM_VpnStartFreshKeys(benchmark::State& state) { run_starts(state, true); }

}  // namespace

BENCHMARK(BM_VpnStartStoredKeys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VpnStartFreshKeys)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
