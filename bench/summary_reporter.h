#pragma once
// The base of the reporters whose programs end with a summary. The runs are
// shown by Google Benchmark's own display reporter, so that its options hold
// as in any benchmark program (--benchmark_format, --benchmark_color,
// --benchmark_counters_tabular), and each case reaches the summary once: its
// run or, with --benchmark_repetitions, the median of its repetitions, whether
// or not --benchmark_report_aggregates_only leaves the repetitions unshown.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace bench {

class SummaryReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override {
    // Made here, once benchmark::Initialize has read the command line.
    shown_.reset(benchmark::CreateDefaultDisplayReporter());
    return shown_->ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    shown_->ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (single || median) record(r);
    }
  }

  void Finalize() override {
    if (shown_ != nullptr) shown_->Finalize();
  }

 protected:
  // One case's figures. Its name, for a median too, is r.run_name (the
  // median's own name adds "_median").
  virtual void record(const Run& r) = 0;

  // Seconds per iteration.
  static double real_seconds(const Run& r) {
    return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
  static double cpu_seconds(const Run& r) {
    return r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
};

}  // namespace bench
