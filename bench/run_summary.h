#pragma once
// A console reporter that also keeps, per benchmark function, its counters and
// its real and CPU time per iteration ("real_s", "cpu_s"), so that a benchmark
// program can end with a summary of figures from several runs.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RunSummary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      auto& f = figures_[r.run_name.function_name];
      f["cpu_s"] = r.cpu_accumulated_time / double(r.iterations);
      f["real_s"] = r.real_accumulated_time / double(r.iterations);
      for (const auto& [name, counter] : r.counters) f[name] = counter.value;
    }
  }
  // 0 when the run or the figure is missing.
  double get(const std::string& run, const std::string& figure) { return figures_[run][figure]; }

 private:
  std::map<std::string, std::map<std::string, double>> figures_;
};

}  // namespace bench
