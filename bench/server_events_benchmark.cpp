// The server-event stream under a hostile control service. One registered
// session against the in-process plain-HTTP fixture on loopback, and a check
// loop that calls check_server_notifications every 40 ms (a probe's pace), or
// every 250 ms (the VPN tick's, in the flood's second run):
//   dropping  the service answers every stream and ends it at once: stream
//             connections per minute and Warn lines per minute (run length:
//             WENDRAL_BENCH_SECONDS, default 60);
//   flood     one stream that receives 8 valid events of 64 KiB every 50 ms
//             for 10 s: the process's CPU time (the fixture's server
//             included) and the daemon side's alone (the check loop, the
//             stream's thread "notif_handler" and the logger's "Logger"), its
//             RSS before and at the end, and how many of the check passes
//             that fit (250, or 40) the loop made.
// The daemon's logger writes into a temporary directory at level "info", as a
// daemon started with --logging-level info does, or at the level that
// WENDRAL_BENCH_LEVEL names. Wall-clock runs on a shared machine: figures
// vary from run to run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bench/cpu_time.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/events/notification.h"
#include "daemon/src/log/logger.h"
#include "daemon/tests/events/events_test_support.h"
#include "tests/fixtures/control_service/control_service.h"

namespace {

using namespace wendral;
using namespace std::chrono_literals;
namespace log = common::log;

constexpr const char* kStreamPath = "/api/client/notifications/";

// Counts the Warn lines that reach the daemon's logger.
class CountingSink final : public log::Sink {
 public:
  explicit CountingSink(std::shared_ptr<logger::Logger> inner) : inner_(std::move(inner)) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return inner_->enabled(level, target);
  }
  void write(const log::Record& record) override {
    if (record.level == log::Level::Warn) ++warns;
    inner_->write(record);
  }
  void flush() override { inner_->flush(); }
  std::atomic<uint64_t> warns{0};

 private:
  std::shared_ptr<logger::Logger> inner_;
};

// CPU seconds of this process's threads with one of these names.
double threads_cpu_seconds(std::initializer_list<std::string_view> names) {
  double total = 0;
  for (const auto& [tid, thread] : bench::thread_cpu()) {
    if (std::find(names.begin(), names.end(), thread.name) != names.end()) total += thread.seconds;
  }
  return total;
}

double this_thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// VmRSS in MiB.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// The session, the service and the logger of one run.
struct World {
  common::testing::TempDir dir;
  fixtures::ControlService service;
  events::testing::RegisteredSession s{""};
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<CountingSink> sink;
  std::unique_ptr<log::ScopedSink> scope;

  World() {
    s.sign_up_with(service, dir / "keys");
    logger::LoggerSettings settings;
    settings.log_dir = dir / "log";
    const char* level = std::getenv("WENDRAL_BENCH_LEVEL");
    logger = logger::Logger::start(level != nullptr ? level : "info", settings);
    sink = std::make_shared<CountingSink>(logger);
    scope = std::make_unique<log::ScopedSink>(sink, log::Level::Trace);
  }
  ~World() {
    s.registry->destroy_session(s.handle);
    for (int i = 0; i < 500 && events::running_handlers() > 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    scope.reset();
    logger->stop();
  }

  size_t stream_requests() const {
    size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == kStreamPath ? 1 : 0;
    return n;
  }

  // The check loop for `length`; the passes it made.
  int check_for(std::chrono::milliseconds length, std::chrono::milliseconds every = 40ms) {
    int passes = 0;
    const auto end = std::chrono::steady_clock::now() + length;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      events::check_server_notifications(*s.registry, *s.session, s.session->vpn_fields);
      ++passes;
      next += every;
      std::this_thread::sleep_until(next);
    }
    return passes;
  }
};

std::chrono::seconds run_length() {
  const char* text = std::getenv("WENDRAL_BENCH_SECONDS");
  const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(n > 0 ? n : 60);
}

void BM_DroppingServer(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    w.service.add_route({"GET", kStreamPath, [](const fixtures::ApiRequest&, auto&) {
                           fixtures::Reply r;
                           r.content_type = "text/event-stream";
                           r.body = ": bye\n";
                           return r;
                         }});
    const auto length = run_length();
    events::start_handler(*w.s.registry, *w.s.session);
    const uint64_t warns_before = w.sink->warns;
    w.check_for(length);
    const double minutes = double(length.count()) / 60.0;
    state.counters["connections_per_min"] = double(w.stream_requests()) / minutes;
    state.counters["warns_per_min"] = double(w.sink->warns - warns_before) / minutes;
  }
}
BENCHMARK(BM_DroppingServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EventFlood(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    events::start_handler(*w.s.registry, *w.s.session);
    for (int i = 0; i < 500 && w.service.events().open_streams() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    w.service.events().push_event("hello", "");
    std::this_thread::sleep_for(200ms);
    const double rss_before = rss_mib();
    const double cpu_before = bench::rusage_cpu().total();
    const double daemon_before =
        threads_cpu_seconds({"notif_handler", "Logger"}) + this_thread_cpu_seconds();
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      // Valid events, each within the line and event limits.
      const std::string data(64 * 1024 - 64, 'x');
      auto next = std::chrono::steady_clock::now();
      while (flooding) {
        for (int i = 0; i < 8; ++i) w.service.events().push_event("update_config", data);
        next += 50ms;
        std::this_thread::sleep_until(next);
      }
    });
    const int passes = w.check_for(10s, std::chrono::milliseconds(state.range(0)));
    flooding = false;
    flood.join();
    state.counters["cpu_s_per_10s"] = bench::rusage_cpu().total() - cpu_before;
    state.counters["daemon_cpu_s_per_10s"] = threads_cpu_seconds({"notif_handler", "Logger"}) +
                                             this_thread_cpu_seconds() - daemon_before;
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_after_mib"] = rss_mib();
    state.counters["check_passes"] = passes;
    state.counters["stream_connections"] = double(w.stream_requests());
    state.counters["warns"] = double(w.sink->warns);
  }
}
BENCHMARK(BM_EventFlood)->Arg(40)->Arg(250)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
