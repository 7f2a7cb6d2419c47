#pragma once
// A reporter that also keeps the real time per iteration of each benchmark
// (its median over --benchmark_repetitions; see summary_reporter.h), so that
// a benchmark program can end with ratios of ours against a reference
// measured in the same run. Every ratio is ours / reference in time: below 1,
// ours is faster.
#include <functional>
#include <map>
#include <string>

#include "bench/summary_reporter.h"

namespace bench {

class RatioReporter : public SummaryReporter {
 public:
  // Prints "label  ours / reference = ratio" with both times when both were
  // run (in ns when both take less than a microsecond, in ms when both take
  // a millisecond or more, else in us); when a filter left the reference
  // out, ours and that the reference was not run; nothing when ours was not
  // run.
  void print_ratio(const char* label, const std::string& ours, const std::string& ref) const {
    const double a = seconds(ours), b = seconds(ref);
    if (a < 0) return;
    const bool ref_ran = b >= 0;
    const bool ns = a < 1e-6 && (!ref_ran || b < 1e-6);
    const bool ms = a >= 1e-3 && (!ref_ran || b >= 1e-3);
    const double scale = ns ? 1e9 : ms ? 1e3 : 1e6;
    const char* unit = ns ? "ns" : ms ? "ms" : "us";
    if (ref_ran) {
      summary_printf("%-40s %8.2f %s / %8.2f %s = %.3f\n", label, a * scale, unit, b * scale, unit,
                     a / b);
    } else {
      summary_printf("%-40s %8.2f %s / reference not run\n", label, a * scale, unit);
    }
  }

  // The seconds per iteration of a benchmark, or a negative value when it was
  // not run.
  [[nodiscard]] double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? -1.0 : it->second;
  }

 protected:
  void record(const Run& r) override { seconds_[r.run_name.str()] = real_seconds(r); }

 private:
  std::map<std::string, double> seconds_;
};

// The main() of such a program: runs the benchmarks the command line selects,
// then prints the heading and the ratios that `ratios` asks the reporter for.
inline int run_and_print_ratios(int argc, char** argv, const char* heading,
                                const std::function<void(const RatioReporter&)>& ratios) {
  if (!initialize(&argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary_printf("\n%s\n", heading);
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
