#pragma once
// The base of the reporters whose programs end with a summary. The runs are
// shown by Google Benchmark's own display reporter, so that its options hold
// as in any benchmark program (--benchmark_format, --benchmark_color,
// --benchmark_counters_tabular), and each case reaches the summary once: its
// run or, with --benchmark_repetitions, the median of its repetitions, whether
// or not --benchmark_report_aggregates_only leaves the repetitions unshown.
//
// A program's own lines (its summary, and what a case prints as it runs) go
// through summary_printf: to standard output beside the console display, to
// standard error when the display is a machine format (--benchmark_format=json
// or csv), so that standard output stays the one document a script parses.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace bench {

// Where the program's own lines go (see above). Valid once
// benchmark::Initialize has read the command line.
inline std::FILE* summary_stream() {
  // Google Benchmark makes its display reporter once, from the command line,
  // and hands out that one object on every call.
  const bool console = dynamic_cast<benchmark::ConsoleReporter*>(
                           benchmark::CreateDefaultDisplayReporter()) != nullptr;
  return console ? stdout : stderr;
}

[[gnu::format(printf, 1, 2)]] inline void summary_printf(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(summary_stream(), format, args);
  va_end(args);
}

// Reads Google Benchmark's options from the command line, as BENCHMARK_MAIN
// does: false, after a line on standard error, when anything is left that it
// does not know (the program then ends with status 1). --help prints the
// options and ends the program here.
[[nodiscard]] inline bool initialize(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

class SummaryReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override {
    // Made here, once benchmark::Initialize has read the command line. The
    // library owns it.
    shown_ = benchmark::CreateDefaultDisplayReporter();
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
  benchmark::BenchmarkReporter* shown_ = nullptr;
};

}  // namespace bench
