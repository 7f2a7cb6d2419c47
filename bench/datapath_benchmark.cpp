// The data path end to end; the cases and what they measure are described in
// bench/datapath_cases.h.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "bench/datapath_cases.h"
#include "bench/summary_reporter.h"

namespace {

using namespace bench;

// The runs, plus each case's per-packet figure for the summary.
class SplitReporter : public SummaryReporter {
 public:
  // Zero stands for a figure that was not recorded, for example because a filter left its case
  // out; main tests for that before it divides or prints.
  double get(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? 0 : it->second;
  }

 protected:
  // data_path moves 32 packets per iteration and measures the CPU time of the whole process, so
  // its own per-packet counters are taken. The other cases handle one packet per iteration, so
  // their time per iteration is already per packet. Both kinds share one map, and a repeated run
  // overwrites the earlier figure.
  void record(const Run& r) override {
    // function_name leaves out the suffixes that UseRealTime and MinTime add to the full benchmark
    // name, so this comparison holds.
    if (r.run_name.function_name == "data_path") {
      for (const char* c : {"pps", "user_ns", "system_ns"}) {
        const auto it = r.counters.find(c);
        if (it != r.counters.end()) figures_[c] = it->second.value;
      }
    } else {
      figures_[r.run_name.function_name] = cpu_seconds(r) * 1e9;  // ns per iteration
    }
  }

 private:
  std::map<std::string, double> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("crypto_seal_open", crypto_seal_open);
  benchmark::RegisterBenchmark("kernel_udp", kernel_udp);
  benchmark::RegisterBenchmark("engine_in_memory", engine_in_memory);
  // This case sleeps while b catches up, so wall-clock time, not the benchmark thread's CPU time,
  // decides how many iterations fill the two seconds.
  benchmark::RegisterBenchmark("data_path", data_path)->UseRealTime()->MinTime(2.0);
  if (!initialize(&argc, argv)) return 1;
  SplitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double crypto_ns = reporter.get("crypto_seal_open");
  const double kernel_udp_ns = reporter.get("kernel_udp");
  const double user_ns = reporter.get("user_ns");
  const double system_ns = reporter.get("system_ns");
  if (crypto_ns > 0 && user_ns > 0) {
    // A packet is sealed once and opened once, which is what the crypto case times. With 3000 ns
    // of user time and 2000 ns of crypto, 1000 ns remain, printed as 0.50 x crypto.
    const double engine_ns = user_ns - crypto_ns;
    bench::summary_printf("\n1420-byte packets, a -> b over loopback: %.0f packets/s\n",
                          reporter.get("pps"));
    bench::summary_printf("CPU per packet: %.0f ns\n", user_ns + system_ns);
    bench::summary_printf("  kernel (system time)   %7.0f ns (bare sendto + recvfrom: %.0f ns)\n",
                          system_ns, kernel_udp_ns);
    bench::summary_printf("  crypto (seal + open)   %7.0f ns\n", crypto_ns);
    bench::summary_printf(
        "  rest of user time      %7.0f ns = %.2f x crypto (engine, plus the user side of\n"
        "                         system calls and wake-ups as this host accounts them)\n",
        engine_ns, engine_ns / crypto_ns);
  }
  const double in_memory_ns = reporter.get("engine_in_memory");
  if (crypto_ns > 0 && in_memory_ns > 0) {
    const double engine_ns = in_memory_ns - crypto_ns;
    bench::summary_printf(
        "Without the kernel (one thread, mailbox transport): %.0f ns per packet\n", in_memory_ns);
    bench::summary_printf("  engine = %.0f ns = %.2f x crypto (target <= 0.50)\n", engine_ns,
                          engine_ns / crypto_ns);
  }
  benchmark::Shutdown();
  return 0;
}
