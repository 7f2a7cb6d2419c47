// What deadlock detection costs: uncontended lock and unlock of common::Mutex
// and common::RwLock (read and write) beside std::mutex and std::shared_mutex,
// and the data path (bench/datapath_cases.h), each with the lock bookkeeping
// switched off (tracking:0) and on (tracking:1). Target: switched off, the
// wrappers within 1.05x of the plain locks. The summary prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "bench/datapath_cases.h"
#include "bench/ratio_reporter.h"
#include "common/lock_tracking.h"
#include "common/sync.h"

namespace {

// Runs a case with the bookkeeping switched as its argument says.
struct Tracking {
  // The argument comes from the state, so a case that builds a Tracking must be registered with
  // one, as `both` in main does. Zero switches the bookkeeping off and any other value switches it
  // on.
  explicit Tracking(const benchmark::State& st) {
    common::lock_tracking::set_enabled(st.range(0) != 0);
  }
  // Switching off on the way out means that the next case starts without bookkeeping, whichever
  // argument this one had.
  ~Tracking() { common::lock_tracking::set_enabled(false); }
};

void std_mutex(benchmark::State& st) {
  std::mutex m;
  int value = 0;
  for (auto _ : st) {
    // The guard lives for one pass of the loop body, so each iteration times one lock and one
    // unlock.
    std::unique_lock<std::mutex> g(m);
    benchmark::DoNotOptimize(++value);
  }
}

void common_mutex(benchmark::State& st) {
  // Declared before the mutex and so destroyed after it: the setting holds for the lock's whole
  // life.
  Tracking tracking(st);
  common::Mutex<int> m;
  for (auto _ : st) {
    auto g = m.lock();
    benchmark::DoNotOptimize(++*g);
  }
}

void std_shared_mutex_read(benchmark::State& st) {
  std::shared_mutex m;
  int value = 0;
  for (auto _ : st) {
    std::shared_lock<std::shared_mutex> g(m);
    benchmark::DoNotOptimize(value);
  }
}

void rwlock_read(benchmark::State& st) {
  Tracking tracking(st);
  common::RwLock<int> m;
  for (auto _ : st) {
    auto g = m.read();
    benchmark::DoNotOptimize(*g);
  }
}

void std_shared_mutex_write(benchmark::State& st) {
  std::shared_mutex m;
  int value = 0;
  for (auto _ : st) {
    std::unique_lock<std::shared_mutex> g(m);
    benchmark::DoNotOptimize(++value);
  }
}

void rwlock_write(benchmark::State& st) {
  Tracking tracking(st);
  common::RwLock<int> m;
  for (auto _ : st) {
    auto g = m.write();
    benchmark::DoNotOptimize(++*g);
  }
}

void engine_in_memory(benchmark::State& st) {
  Tracking tracking(st);
  // The qualifier matters: unqualified, the name would find this wrapper and call it without end.
  bench::engine_in_memory(st);
}

void data_path(benchmark::State& st) {
  Tracking tracking(st);
  bench::data_path(st);
}

}  // namespace

int main(int argc, char** argv) {
  // Registers a case twice, under names such as common_mutex/tracking:0 and
  // common_mutex/tracking:1. The ratios below look results up by these exact names.
  const auto both = [](benchmark::internal::Benchmark* b) {
    b->ArgName("tracking")->Arg(0)->Arg(1);
  };
  benchmark::RegisterBenchmark("std_mutex", std_mutex);
  benchmark::RegisterBenchmark("common_mutex", common_mutex)->Apply(both);
  benchmark::RegisterBenchmark("std_shared_mutex_read", std_shared_mutex_read);
  benchmark::RegisterBenchmark("rwlock_read", rwlock_read)->Apply(both);
  benchmark::RegisterBenchmark("std_shared_mutex_write", std_shared_mutex_write);
  benchmark::RegisterBenchmark("rwlock_write", rwlock_write)->Apply(both);
  benchmark::RegisterBenchmark("engine_in_memory", engine_in_memory)->Apply(both);
  // Real time and the minimum time both become part of the name, which is why the lookup below
  // ends in /min_time:2.000/real_time. Changing either setting here means changing those strings
  // too.
  benchmark::RegisterBenchmark("data_path", data_path)->Apply(both)->UseRealTime()->MinTime(2.0);
  return bench::run_and_print_ratios(
      argc, argv, "Lock bookkeeping switched off, against the plain locks (target <= 1.05):",
      [](const bench::RatioReporter& r) {
        // The first name is divided by the second: 10.4 ns against 10 ns prints 1.040, within the
        // target. A name that matches no result counts as not run, so a misspelt first name
        // silently drops its line.
        r.print_ratio("Mutex lock+unlock", "common_mutex/tracking:0", "std_mutex");
        r.print_ratio("RwLock read", "rwlock_read/tracking:0", "std_shared_mutex_read");
        r.print_ratio("RwLock write", "rwlock_write/tracking:0", "std_shared_mutex_write");
        bench::summary_printf("\nSwitched on, against switched off:\n");
        r.print_ratio("Mutex lock+unlock", "common_mutex/tracking:1", "common_mutex/tracking:0");
        r.print_ratio("RwLock read", "rwlock_read/tracking:1", "rwlock_read/tracking:0");
        r.print_ratio("RwLock write", "rwlock_write/tracking:1", "rwlock_write/tracking:0");
        r.print_ratio("engine, one packet", "engine_in_memory/tracking:1",
                      "engine_in_memory/tracking:0");
        r.print_ratio("data path, 32 packets", "data_path/tracking:1/min_time:2.000/real_time",
                      "data_path/tracking:0/min_time:2.000/real_time");
      });
}
