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

  // Prints "label  ours us / reference us = ratio" when both were run.
  void print_ratio(const char* label, const std::string& ours, const std::string& ref) const {
    auto a = best_.find(ours), b = best_.find(ref);
    if (a == best_.end() || b == best_.end()) return;
    std::printf("%-40s %8.2f us / %8.2f us = %.2f\n", label, a->second * 1e6, b->second * 1e6,
                a->second / b->second);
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
