// What the running daemon keeps after peer churn, and what it logs during it.
// The real quillfern-wendral, started as a user would (as the end-to-end demo
// starts it: the demo hub as its control service, a private mount namespace
// with /run on tmpfs and its own /var/log), in a network namespace made for
// the run. Once its VPN is up, this program drives the device's text API on
// the daemon's socket (reached through /proc/<pid>/root): 8 cycles of 10,000
// peers (new ones in each cycle) added in set commands of 1,000 peers, kept
// for 5 s while the daemon's tick reads the device's status and the peers'
// timers run, and removed again.
// The churn's peers: even ones as the daemon adds them (a UUID endpoint id,
// a key file of their own (64 files in turn: more than the device keeps
// decoded), an address that never answers, a keep-alive), odd ones as a
// broken control plane might send them (an endpoint id that is no UUID, no
// address at all), so that every per-peer line of the status readers and the
// sending path comes up for each of them.
// Reported: the daemon's RSS (VmRSS of its process) before, at the peak, after
// the first cycle and after the last one (each after a settling pause), and
// the bytes its log file grew by during the churn, split into the prescribed
// "Peer ... added" / "Peer ... removed" lines and everything else, per
// second over the churn and in its busiest 10 s. Targets: RSS after <= 1.2 x
// before; the rest of the log <= 10 KB/s.
// WENDRAL_CHURN_LOG=<file> keeps a copy of the daemon's log;
// WENDRAL_CHURN_CYCLES=<n> runs n cycles instead of 8 (a cycle takes minutes:
// the peers' timers hold the device lock for long passes while they exist).
// Needs root; the machine is shared, so figures vary from run to run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/run_summary.h"
#include "common/encoding.h"
#include "common/random.h"
#include "common/testing/child_process.h"
#include "common/testing/testing.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/tests/netns/api_client.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "pq_glenwick/tests/tunnel_pair.h"
#include "tests/fixtures/pki/test_pki.h"

namespace {

namespace fs = std::filesystem;
using common::testing::ChildProcess;
using glenwick::testing::TestNamespace;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerName = "wendral.quillfern.net";  // the daemon's default server
constexpr const char* kUser = "tuser_ann@example.com";
// 40 hexadecimal digits, as the daemon wants its token.
constexpr const char* kToken = "0c1e2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";
constexpr int kDefaultCycles = 8;
constexpr int kChurnPeers = 10000;
constexpr int kPeersPerCommand = 1000;
constexpr auto kHold = std::chrono::seconds(5);
constexpr int kKeyFiles = 64;
// After a churn cycle: the daemon's tick and timers run a few passes.
constexpr auto kSettle = std::chrono::seconds(5);

// Polls `done` every 100 ms for at most `limit`.
template <class F>
bool wait_until(std::chrono::seconds limit, const F& done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// The bytes of `path` from `from` on.
std::string read_from(const fs::path& path, uint64_t from) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(from));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log lines of the churn: the prescribed ones, the rest, and the rest by
// kind (the message's first 48 characters, digits and hex keys left out).
struct LogSplit {
  uint64_t prescribed = 0;
  uint64_t rest = 0;
  std::map<std::string, std::pair<uint64_t, uint64_t>> kinds;  // kind -> (lines, bytes)
  std::map<int64_t, uint64_t> rest_by_window;  // 10 s windows of the day -> bytes
};

// The record's second of the day ("2026-12-15 08:00:29.013 ..."), or -1.
int64_t second_of_day(std::string_view line) {
  if (line.size() < 19 || line[13] != ':' || line[16] != ':') return -1;
  const auto two = [&](size_t at) { return (line[at] - '0') * 10 + (line[at + 1] - '0'); };
  return int64_t(two(11)) * 3600 + two(14) * 60 + two(17);
}

LogSplit split_log(const std::string& text) {
  LogSplit out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    const uint64_t n = end - start + 1;
    start = end + 1;
    const size_t peer = line.find("Peer ");
    if (peer != std::string_view::npos &&
        (line.ends_with(" added") || line.ends_with(" removed"))) {
      out.prescribed += n;
      continue;
    }
    out.rest += n;
    if (const int64_t second = second_of_day(line); second >= 0) {
      out.rest_by_window[second / 10] += n;
    }
    // The message follows the record's prefix (time, level, target).
    const size_t colon = line.find(": ");
    std::string kind;
    int hex_run = 0;
    for (char c : line.substr(colon == std::string_view::npos ? 0 : colon + 2, 48)) {
      hex_run = std::isxdigit(static_cast<unsigned char>(c)) ? hex_run + 1 : 0;
      if (!std::isdigit(static_cast<unsigned char>(c)) && hex_run < 8) kind += c;
    }
    auto& k = out.kinds[kind];
    ++k.first;
    k.second += n;
  }
  return out;
}

// Churn peers (see the top of the file), numbered from `first`. The same
// numbers give the same keys, so a removal names the peers of its add.
std::string peer_sections(int first, int count, bool remove,
                          const std::vector<std::string>& pq_key_paths) {
  common::DeterministicRandom random(uint64_t(9100 + first));
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const std::string& pq_key_path = pq_key_paths[size_t(i) % pq_key_paths.size()];
    const std::string pq_hex = common::hex_encode(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(pq_key_path.data()), pq_key_path.size()));
    std::array<uint8_t, 32> key{};
    random.fill(key);
    const std::string hex = common::hex_encode(key);
    out += "public_key=" + hex + "\n";
    if (remove) {
      out += "remove=true\n";
      continue;
    }
    out += "peer_cert_public_key=" + hex + "\n";
    if (i % 2 == 0) {
      out += fmt::format("endpoint_id=00000000-0000-4000-8000-{:012}\n", i);
      out += "addressinfo=3.7.0,false,None,192.0.2.1:51820,None,public,none,none\n";
    } else {
      out += fmt::format("endpoint_id=churn-{}\n", i);
    }
    out += fmt::format("endpoint_name=churn-{}\n", i);
    out += "pq_public_key=" + pq_hex + "\n";
    out += "persistent_keepalive_interval=25\n";
    const int n = i % kChurnPeers;
    out += fmt::format("allowed_ip=10.{}.{}.{}/32\n", 100 + n / 65536, (n / 256) % 256, n % 256);
  }
  return out;
}

// The daemon's device socket, through its own mount namespace.
std::optional<std::string> device_socket(pid_t daemon) {
  const fs::path dir = fmt::format("/proc/{}/root/run/wireguard", daemon);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".sock") return entry.path().string();
  }
  return std::nullopt;
}

int cycles() {
  const char* text = std::getenv("WENDRAL_CHURN_CYCLES");
  const int n = text == nullptr ? 0 : std::atoi(text);
  return n > 0 ? n : kDefaultCycles;
}

void BM_DaemonChurn(benchmark::State& state) {
  const int cycle_count = cycles();
  for (auto _ : state) {
    common::testing::TempDir dir;
    wendral::fixtures::TestPki pki(dir / "ca.pem");
    const auto issued = pki.issue(kServerName);
    common::testing::write_text(dir / "hub.pem", issued.cert_pem);
    common::testing::write_text(dir / "hub.key", issued.key_pem);
    const fs::path node = dir / "node";
    for (const char* sub : {"keys", "tmp", "log", "systemd"}) fs::create_directories(node / sub);
    std::vector<std::string> pq_key_paths;
    for (int i = 0; i < kKeyFiles; ++i) {
      pq_key_paths.push_back((dir / fmt::format("churn-{}.pq", i)).string());
      if (i == 0) {
        glenwick::noise::testing::write_pq_key_file(
            pq_key_paths[0], oqs::testing::mceliece_test_keys(1).public_key);
      } else {
        fs::copy_file(pq_key_paths[0], pq_key_paths.back());
      }
    }

    TestNamespace ns("dchurn");
    // An outbound address, as a node behind its gateway has: the daemon's tick
    // and the peers' timers run only with one. The gateway never answers, so
    // what goes out is dropped.
    if (!ns.ip("link add uplink type veth peer name uplink-gw") ||
        !ns.ip("addr add 10.99.1.2/24 dev uplink") || !ns.ip("link set uplink up") ||
        !ns.ip("link set uplink-gw up") || !ns.ip("route add default via 10.99.1.1 dev uplink")) {
      state.SkipWithError("no uplink in the namespace");
      return;
    }
    ChildProcess hub({"ip", "netns", "exec", ns.name(), WENDRAL_DEMO_HUB_PROGRAM, "--listen",
                      "127.0.0.1:443", "--cert", (dir / "hub.pem").string(), "--key",
                      (dir / "hub.key").string(), "--turn", "127.0.0.1:3478", "--turn",
                      "127.0.0.2:3478", "--turn", "127.0.0.3:3478", "--turn-user", "demo",
                      "--turn-password", "relay-pw", "--account",
                      fmt::format("{}:{}", kUser, kToken), "--ready-file",
                      (dir / "hub.ready").string()},
                     dir / "hub.log");
    if (!wait_until(std::chrono::seconds(20), [&] { return fs::exists(dir / "hub.ready"); })) {
      state.SkipWithError("the hub did not start");
      return;
    }
    // As the demo starts a node: ip netns exec, unshare and sh each exec the
    // next, so the child's pid is the daemon's.
    ChildProcess daemon({"ip", "netns", "exec", ns.name(), "unshare", "-m", "--propagation",
                         "private", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                         "HOME=" + node.string(), "TMPDIR=" + (node / "tmp").string(),
                         "WENDRAL_KEY_DIR=" + (node / "keys").string(),
                         fmt::format("WENDRAL_RESOLVE={}:127.0.0.1", kServerName),
                         "WENDRAL_EXTRA_CA_FILE=" + (dir / "ca.pem").string(),
                         "WENDRAL_USE_DNS_OVER_HTTPS=false", "WENDRAL_ENABLE_TELEMETRY=false",
                         fmt::format("WENDRAL_AUTH_TOKEN={}", kToken), "sh", "-c",
                         "mount -t tmpfs tmpfs /run && mount --bind \"$1/log\" /var/log && "
                         "{ [ ! -d /etc/systemd ] || "
                         "mount --bind \"$1/systemd\" /etc/systemd; } && shift && exec \"$@\"",
                         "sh", node.string(), WENDRAL_DAEMON_PROGRAM, "--username", kUser,
                         "--hostname", "node-a", "--logging-level", "info"},
                        node / "stdout");
    const fs::path log = node / "log" / "quillfern-wendral.log";
    const bool up = wait_until(std::chrono::seconds(90), [&] {
      return !daemon.running() ||
             read_from(log, 0).find("VPN start thread completed with success") !=
                 std::string::npos;
    });
    const std::optional<std::string> api = device_socket(daemon.pid());
    if (!up || !daemon.running() || !api) {
      std::fprintf(stderr, "%s\n---- hub\n%s\n", read_from(log, 0).c_str(),
                   read_from(dir / "hub.log", 0).c_str());
      state.SkipWithError("the daemon's VPN did not come up");
      return;
    }

    std::this_thread::sleep_for(kSettle);
    const uint64_t rss_before = common::testing::resident_bytes(daemon.pid());
    uint64_t rss_peak = rss_before;
    uint64_t rss_first = 0;
    int failed = 0;
    const uint64_t log_start = size_of(log);
    const auto start = Clock::now();
    for (int cycle = 0; cycle < cycle_count; ++cycle) {
      for (bool remove : {false, true}) {
        for (int first = 0; first < kChurnPeers; first += kPeersPerCommand) {
          if (glenwick::testing::api_set(*api, peer_sections(cycle * kChurnPeers + first,
                                                             kPeersPerCommand, remove,
                                                             pq_key_paths))) {
            ++failed;
          }
          rss_peak = std::max(rss_peak, common::testing::resident_bytes(daemon.pid()));
        }
        if (!remove) {
          std::this_thread::sleep_for(kHold);
          rss_peak = std::max(rss_peak, common::testing::resident_bytes(daemon.pid()));
        }
      }
      if (cycle == 0) {
        std::this_thread::sleep_for(kSettle);
        rss_first = common::testing::resident_bytes(daemon.pid());
      }
    }
    const double churn_s = std::chrono::duration<double>(Clock::now() - start).count();
    const LogSplit lines = split_log(read_from(log, log_start));
    std::this_thread::sleep_for(kSettle);
    const uint64_t rss_after = common::testing::resident_bytes(daemon.pid());

    std::vector<std::pair<uint64_t, std::string>> top;
    for (const auto& [kind, n] : lines.kinds) {
      top.emplace_back(n.second, fmt::format("{:6} lines  \"{}...\"", n.first, kind));
    }
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < std::min<size_t>(top.size(), 8); ++i) {
      bench::summary_printf("churn log: %9.1f KB %s\n", double(top[i].first) / 1e3,
                            top[i].second.c_str());
    }
    const std::optional<int> exit_status = daemon.terminate();
    // WENDRAL_CHURN_LOG=<file> keeps the daemon's log.
    if (const char* keep = std::getenv("WENDRAL_CHURN_LOG")) {
      std::error_code ec;
      fs::copy_file(log, keep, fs::copy_options::overwrite_existing, ec);
    }
    (void)hub.terminate();

    state.counters["cycles"] = cycle_count;
    state.counters["churn_s"] = churn_s;
    state.counters["failed_commands"] = failed;
    state.counters["rss_before_mb"] = double(rss_before) / 1e6;
    state.counters["rss_peak_mb"] = double(rss_peak) / 1e6;
    state.counters["rss_first_cycle_mb"] = double(rss_first) / 1e6;
    state.counters["rss_after_mb"] = double(rss_after) / 1e6;
    state.counters["log_prescribed_kb_per_s"] = double(lines.prescribed) / 1e3 / churn_s;
    state.counters["log_rest_kb_per_s"] = double(lines.rest) / 1e3 / churn_s;
    uint64_t busiest = 0;
    for (const auto& [window, bytes] : lines.rest_by_window) busiest = std::max(busiest, bytes);
    state.counters["log_rest_max_kb_per_s"] = double(busiest) / 1e3 / 10;
    state.counters["exit_status"] = exit_status ? *exit_status : -1;
  }
}
BENCHMARK(BM_DaemonChurn)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void print_summary(bench::RunSummary& s) {
  const std::string r = "BM_DaemonChurn";
  if (s.get(r, "rss_before_mb") == 0) return;
  bench::summary_printf(
      "\nchurn: %.0f cycles of %d peers added and removed in %.1f s, %.0f failed "
      "commands\n",
      s.get(r, "cycles"), kChurnPeers, s.get(r, "churn_s"), s.get(r, "failed_commands"));
  bench::summary_printf(
      "RSS: before %.1f MB, peak %.1f MB, after one cycle %.1f MB (%.2f x), after the "
      "last %.1f MB; after / before = %.2f (target <= 1.2)\n",
      s.get(r, "rss_before_mb"), s.get(r, "rss_peak_mb"), s.get(r, "rss_first_cycle_mb"),
      s.get(r, "rss_first_cycle_mb") / s.get(r, "rss_before_mb"), s.get(r, "rss_after_mb"),
      s.get(r, "rss_after_mb") / s.get(r, "rss_before_mb"));
  bench::summary_printf(
      "log during churn: %.2f KB/s of \"Peer ... added/removed\", %.2f KB/s else (target "
      "<= 10), %.2f KB/s else in its busiest 10 s\n",
      s.get(r, "log_prescribed_kb_per_s"), s.get(r, "log_rest_kb_per_s"),
      s.get(r, "log_rest_max_kb_per_s"));
  bench::summary_printf("daemon exit status on SIGTERM: %.0f\n", s.get(r, "exit_status"));
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(&argc, argv)) return 1;
  if (!TestNamespace::available()) {
    std::fprintf(stderr, "daemon_churn_benchmark needs root (network namespaces); skipped\n");
    return 0;
  }
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  print_summary(summary);
  benchmark::Shutdown();
  return 0;
}
