#pragma once
// A reporter that also keeps, per benchmark function, its counters and its
// real and CPU time per iteration ("real_s", "cpu_s"), so that a benchmark
// program can end with a summary of figures from several runs (one run per
// function, or its median; see summary_reporter.h).
#include <map>
#include <string>

#include "bench/summary_reporter.h"

namespace bench {

class RunSummary : public SummaryReporter {
 public:
  // 0 when the run or the figure is missing.
  double get(const std::string& run, const std::string& figure) { return figures_[run][figure]; }

 protected:
  void record(const Run& r) override {
    auto& f = figures_[r.run_name.function_name];
    f["cpu_s"] = cpu_seconds(r);
    f["real_s"] = real_seconds(r);
    for (const auto& [name, counter] : r.counters) f[name] = counter.value;
  }

 private:
  std::map<std::string, std::map<std::string, double>> figures_;
};

}  // namespace bench
