#pragma once
// A console reporter that also keeps the fastest time per benchmark, so that a
// benchmark program can end with ratios of ours against a reference measured
// in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const double t = r.real_accumulated_time / double(r.iterations);
      auto [it, fresh] = best_.emplace(r.benchmark_name(), t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "label  reference ms / ours ms = speed-up" when both were run.
  void print_speedup(const char* label, const std::string& ours, const std::string& ref) const {
    auto a = best_.find(ours), b = best_.find(ref);
    if (a == best_.end() || b == best_.end()) return;
    std::printf("%-24s %10.3f ms / %10.3f ms = %6.1fx\n", label, b->second * 1e3, a->second * 1e3,
                b->second / a->second);
  }

  // Prints "label  ours us / reference us = ratio" when both were run (ns
  // when both take less than a microsecond).
  void print_ratio(const char* label, const std::string& ours, const std::string& ref) const {
    auto a = best_.find(ours), b = best_.find(ref);
    if (a == best_.end() || b == best_.end()) return;
    const bool ns = a->second < 1e-6 && b->second < 1e-6;
    const double scale = ns ? 1e9 : 1e6;
    const char* unit = ns ? "ns" : "us";
    std::printf("%-40s %8.2f %s / %8.2f %s = %.3f\n", label, a->second * scale, unit,
                b->second * scale, unit, a->second / b->second);
  }

  // The fastest seconds per iteration of a benchmark, or a negative value
  // when it was not run.
  [[nodiscard]] double best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? -1.0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

// The main() of such a program: runs the benchmarks the command line selects,
// then prints the heading and the ratios that `ratios` asks the reporter for.
inline int run_and_print_ratios(int argc, char** argv, const char* heading,
                                const std::function<void(const RatioReporter&)>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%s\n", heading);
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
