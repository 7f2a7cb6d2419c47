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
  // Whether the run was made (a filter may leave it out).
  [[nodiscard]] bool ran(const std::string& run) const { return figures_.contains(run); }

  // 0 when the run or the figure is missing: a summary asks ran() before it
  // shows a run's figures, so that a case left out does not read as 0.
  [[nodiscard]] double get(const std::string& run, const std::string& figure) const {
    const auto r = figures_.find(run);
    if (r == figures_.end()) return 0;
    const auto f = r->second.find(figure);
    return f == r->second.end() ? 0 : f->second;
  }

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
