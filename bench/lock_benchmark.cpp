// What deadlock detection costs: uncontended lock and unlock of common::Mutex
// and common::RwLock (read and write) beside std::mutex and std::shared_mutex,
// and the data path (bench/datapath_cases.h), each with the lock bookkeeping
// switched off (tracking:0) and on (tracking:1). Target: switched off, the
// wrappers within 1.05x of the plain locks. The summary prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench/datapath_cases.h"
#include "common/lock_tracking.h"
#include "common/sync.h"

namespace {

// Runs a case with the bookkeeping switched as its argument says.
struct Tracking {
  explicit Tracking(const benchmark::State& st) {
    common::lock_tracking::set_enabled(st.range(0) != 0);
  }
  ~Tracking() { common::lock_tracking::set_enabled(false); }
};

void std_mutex(benchmark::State& st) {
  std::mutex m;
  int value = 0;
  for (auto _ : st) {
    std::unique_lock<std::mutex> g(m);
    benchmark::DoNotOptimize(++value);
  }
}

void common_mutex(benchmark::State& st) {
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
  bench::engine_in_memory(st);
}

void data_path(benchmark::State& st) {
  Tracking tracking(st);
  bench::data_path(st);
}

// Console output plus each run's CPU time per iteration (the data path: user
// time per packet), by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const auto user = r.counters.find("user_ns");
      figures_[r.benchmark_name()] =
          user != r.counters.end() ? user->second.value : r.GetAdjustedCPUTime();
    }
  }
  double get(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> figures_;
};

void print_ratio(const RatioReporter& r, const char* what, const std::string& ours,
                 const std::string& reference) {
  const double a = r.get(ours);
  const double b = r.get(reference);
  if (a > 0 && b > 0) {
    std::printf("  %-34s %8.2f ns vs %8.2f ns = %.3fx\n", what, a, b, a / b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto both = [](benchmark::internal::Benchmark* b) { b->ArgName("tracking")->Arg(0)->Arg(1); };
  benchmark::RegisterBenchmark("std_mutex", std_mutex);
  benchmark::RegisterBenchmark("common_mutex", common_mutex)->Apply(both);
  benchmark::RegisterBenchmark("std_shared_mutex_read", std_shared_mutex_read);
  benchmark::RegisterBenchmark("rwlock_read", rwlock_read)->Apply(both);
  benchmark::RegisterBenchmark("std_shared_mutex_write", std_shared_mutex_write);
  benchmark::RegisterBenchmark("rwlock_write", rwlock_write)->Apply(both);
  benchmark::RegisterBenchmark("engine_in_memory", engine_in_memory)->Apply(both);
  benchmark::RegisterBenchmark("data_path", data_path)->Apply(both)->UseRealTime()->MinTime(2.0);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nSwitched off, against the plain locks (target <= 1.05x):\n");
  print_ratio(reporter, "Mutex lock+unlock", "common_mutex/tracking:0", "std_mutex");
  print_ratio(reporter, "RwLock read", "rwlock_read/tracking:0", "std_shared_mutex_read");
  print_ratio(reporter, "RwLock write", "rwlock_write/tracking:0", "std_shared_mutex_write");
  std::printf("Switched on, against switched off:\n");
  print_ratio(reporter, "Mutex lock+unlock", "common_mutex/tracking:1", "common_mutex/tracking:0");
  print_ratio(reporter, "RwLock read", "rwlock_read/tracking:1", "rwlock_read/tracking:0");
  print_ratio(reporter, "RwLock write", "rwlock_write/tracking:1", "rwlock_write/tracking:0");
  print_ratio(reporter, "engine, one packet", "engine_in_memory/tracking:1",
              "engine_in_memory/tracking:0");
  print_ratio(reporter, "data path, user time per packet", "data_path/tracking:1/real_time",
              "data_path/tracking:0/real_time");
  benchmark::Shutdown();
  return 0;
}
