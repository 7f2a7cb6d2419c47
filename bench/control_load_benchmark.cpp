// Does traffic wait behind control work? Two devices in test-made network
// namespaces (the tunnel rig: post35 handshakes, TUN interfaces), a UDP echo
// through the tunnel every 5 ms from a to b, and three phases in one run:
//   idle    the echo alone;
//   flood   20,000 post-quantum initiations per second (1472 bytes, valid
//           mac1, an identity that never opens) sent to b's listen port from
//           a's namespace: the load check lets ~100 per second through to the
//           McEliece decapsulation, the rest get cookie replies;
//   churn   10,000 peers added to b and removed again through its text API
//           in set commands of 1,000 peers each.
// The churn's peers are as the daemon adds them (key file, address record,
// keep-alive), at an address that never answers, so each keeps starting
// post-quantum handshakes while it exists.
// Reported: p50/p99/max RTT and losses per phase; b's process RSS before, at
// the peak and after the churn; log bytes per second during the churn (every
// line at Info or above, counted as the daemon writes it: message, target
// and a 40-byte prefix). Targets: flood max <= 2 x idle p99, churn max <=
// 50 ms with no loss, RSS after <= 1.2 x before, log <= 10 KB/s. Needs root;
// the machine is shared, so figures vary from run to run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <cstdio>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/run_summary.h"
#include "common/bytes.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/random.h"
#include "common/testing/child_process.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/rate_limiter.h"
#include "pq_glenwick/tests/netns/api_client.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/tests/netns/tunnel_rig.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace testing = glenwick::testing;
namespace noise = glenwick::noise;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoPort = 7777;
constexpr auto kProbeInterval = std::chrono::milliseconds(5);
constexpr auto kProbeWait = std::chrono::milliseconds(1000);
constexpr auto kPhase = std::chrono::seconds(6);
constexpr int kFloodPerSecond = 20000;
constexpr int kChurnPeers = 10000;
constexpr int kPeersPerCommand = 1000;

sockaddr_in to_sockaddr(const common::IpAddress& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const std::span<const uint8_t> b = ip.bytes();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

int udp_socket(const testing::RigEnd& end) {
  return end.ns.run([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
}

void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(t.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(t.count() % 1000 * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Every line at Info or above, counted in bytes as written.
class CountingSink final : public common::log::Sink {
 public:
  [[nodiscard]] bool enabled(common::log::Level level, std::string_view) const override {
    return level <= common::log::Level::Info;
  }
  void write(const common::log::Record& r) override {
    const uint64_t n = 40 + r.target.size() + r.message.size() + 1;
    bytes_.fetch_add(n);
    // The kind: the first 40 characters, digits left out.
    std::string kind;
    for (char c : r.message.substr(0, 40)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) kind += c;
    }
    std::lock_guard lock(mu_);
    kinds_[kind] += n;
  }
  [[nodiscard]] uint64_t bytes() const { return bytes_.load(); }
  // The kinds that took the most bytes, largest first.
  [[nodiscard]] std::vector<std::pair<uint64_t, std::string>> top(size_t n) const {
    std::vector<std::pair<uint64_t, std::string>> all;
    {
      std::lock_guard lock(mu_);
      for (const auto& [kind, bytes] : kinds_) all.emplace_back(bytes, kind);
    }
    std::sort(all.rbegin(), all.rend());
    if (all.size() > n) all.resize(n);
    return all;
  }

 private:
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> kinds_;
};

// The echo server in b's namespace, on b's overlay address.
class Echo {
 public:
  explicit Echo(const testing::RigEnd& b) : fd_(udp_socket(b)) {
    const sockaddr_in at = to_sockaddr(b.overlay, kEchoPort);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) std::abort();
    set_timeout(fd_.get(), std::chrono::milliseconds(100));
    thread_ = std::thread([this] {
      std::array<uint8_t, 64> buf{};
      while (!stop_.load()) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          (void)::sendto(fd_.get(), buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
        }
      }
    });
  }
  ~Echo() {
    stop_.store(true);
    thread_.join();
  }

 private:
  common::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Rtts {
  std::vector<double> ms;
  uint64_t lost = 0;
  [[nodiscard]] double at(double q) const {
    if (ms.empty()) return -1;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, size_t(q * double(s.size())))];
  }
  [[nodiscard]] double max() const {
    return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end());
  }
};

// Probes every kProbeInterval from a's namespace until `stop`.
class Probe {
 public:
  Probe(const testing::RigEnd& a, const testing::RigEnd& b) : fd_(udp_socket(a)) {
    const sockaddr_in to = to_sockaddr(b.overlay, kEchoPort);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      std::abort();
    }
    set_timeout(fd_.get(), std::chrono::milliseconds(50));
  }
  // One echo; its RTT in ms, or none after kProbeWait.
  std::optional<double> once() {
    const uint64_t seq = ++seq_;
    const auto sent = Clock::now();
    if (::send(fd_.get(), &seq, sizeof(seq), 0) < 0) return std::nullopt;
    while (Clock::now() - sent < kProbeWait) {
      uint64_t got = 0;
      const ssize_t n = ::recv(fd_.get(), &got, sizeof(got), 0);
      if (n == sizeof(got) && got == seq) {
        return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      }
    }
    return std::nullopt;
  }
  // Probes while `running` is true (and at least once).
  Rtts run_while(const std::atomic<bool>& running) {
    Rtts out;
    auto next = Clock::now();
    do {
      if (auto rtt = once()) {
        out.ms.push_back(*rtt);
      } else {
        ++out.lost;
      }
      next += kProbeInterval;
      std::this_thread::sleep_until(next);
      if (Clock::now() > next + kProbeInterval) next = Clock::now();
    } while (running.load());
    return out;
  }

 private:
  common::UniqueFd fd_;
  uint64_t seq_ = 0;
};

// A post35 initiation with a valid mac1 for `b` and an identity that never
// opens: what anyone who knows b's certificate key can send.
std::vector<uint8_t> forged_initiation(const testing::RigEnd& b, common::RandomSource& random) {
  std::vector<uint8_t> msg(noise::kHandshakeInitPost35Size);
  random.fill(msg);
  common::store_u32_le(msg.data(), 141);
  const auto key = noise::derive_label_key("mac1----", b.cert->public_key().as_bytes());
  const size_t n = msg.size();
  const auto mac1 = glenwick::crypto::blake2s::mac(key, std::span(msg).first(n - 32));
  std::copy(mac1.begin(), mac1.end(), msg.begin() + std::ptrdiff_t(n - 32));
  std::fill(msg.end() - 16, msg.end(), uint8_t{0});
  return msg;
}

// Peers as the daemon adds them: a key file (one shared file here, a valid
// McEliece key), an address record, a keep-alive, one overlay address. Their
// address leads nowhere, so each keeps trying to handshake.
std::string peer_sections(int first, int count, bool remove, uint64_t seed,
                          const std::string& pq_key_path) {
  common::DeterministicRandom random(seed);
  std::string out;
  for (int i = first; i < first + count; ++i) {
    std::array<uint8_t, 32> key{};
    random.fill(key);
    const std::string hex = common::hex_encode(key);
    out += "public_key=" + hex + "\n";
    if (remove) {
      out += "remove=true\n";
      continue;
    }
    const std::string& path = pq_key_path;
    out += "peer_cert_public_key=" + hex + "\n";
    out += fmt::format("endpoint_id=00000000-0000-4000-8000-{:012}\n", i);
    out += fmt::format("endpoint_name=churn-{}\n", i);
    out += "pq_public_key=" +
           common::hex_encode(std::span<const uint8_t>(
               reinterpret_cast<const uint8_t*>(path.data()), path.size())) +
           "\n";
    out += "addressinfo=3.7.0,false,None,192.0.2.1:51820,None,public,none,none\n";
    out += "persistent_keepalive_interval=25\n";
    out += fmt::format("allowed_ip=10.{}.{}.{}/32\n", 100 + i / 65536, (i / 256) % 256, i % 256);
  }
  return out;
}

void BM_ControlLoad(benchmark::State& state) {
  for (auto _ : state) {
    testing::TunnelRig rig("cload");
    if (!rig.open(rig.a) || !rig.open(rig.b) || !rig.connect(testing::RigLink{})) {
      state.SkipWithError("rig did not come up");
      return;
    }
    Echo echo(rig.b);
    Probe probe(rig.a, rig.b);
    // The first echoes start the handshake.
    bool up = false;
    for (int i = 0; i < 20 && !up; ++i) up = probe.once().has_value();
    if (!up) {
      state.SkipWithError("no echo through the tunnel");
      return;
    }
    const auto phase = [&](const std::function<void(const std::atomic<bool>&)>& load) {
      std::atomic<bool> running{true};
      Rtts rtts;
      std::thread prober([&] { rtts = probe.run_while(running); });
      load(running);
      running.store(false);
      prober.join();
      return rtts;
    };
    const auto timed = [](const std::atomic<bool>&) { std::this_thread::sleep_for(kPhase); };

    const Rtts idle = phase(timed);

    uint64_t flood_sent = 0;
    const Rtts flood = phase([&](const std::atomic<bool>&) {
      common::UniqueFd fd(udp_socket(rig.a));
      uint16_t port = rig.b.handle->device()->read()->listen_port();
      const sockaddr_in to = to_sockaddr(rig.b.lan, port);
      common::SystemRandom random;
      std::vector<std::vector<uint8_t>> messages;
      for (int i = 0; i < 64; ++i) messages.push_back(forged_initiation(rig.b, random));
      const auto start = Clock::now();
      while (Clock::now() - start < kPhase) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = uint64_t(elapsed * kFloodPerSecond);
        while (flood_sent < due) {
          const auto& m = messages[flood_sent % messages.size()];
          (void)::sendto(fd.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
          ++flood_sent;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    // Let the queue drain before the next phase.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::string api = rig.b.handle->api_path();
    common::testing::TempDir keys;
    const std::string pq_key_path = (keys.path() / "churn.pq").string();
    noise::testing::write_pq_key_file(pq_key_path,
                                      oqs::testing::mceliece_test_keys(1).public_key);
    auto sink = std::make_shared<CountingSink>();
    const uint64_t rss_before = common::testing::resident_bytes(::getpid());
    uint64_t rss_peak = rss_before;
    int failed = 0;
    double churn_s = 0;
    uint64_t log_bytes = 0;
    const Rtts churn = phase([&](const std::atomic<bool>&) {
      common::log::ScopedSink scope(sink, common::log::Level::Info);
      const auto start = Clock::now();
      for (bool remove : {false, true}) {
        for (int first = 0; first < kChurnPeers; first += kPeersPerCommand) {
          const std::string body =
              peer_sections(first, kPeersPerCommand, remove, 4300 + first, pq_key_path);
          if (testing::api_set(api, body)) ++failed;
          rss_peak = std::max(rss_peak, common::testing::resident_bytes(::getpid()));
        }
      }
      churn_s = std::chrono::duration<double>(Clock::now() - start).count();
      log_bytes = sink->bytes();
    });
    for (const auto& [bytes, kind] : sink->top(5)) {
      bench::summary_printf("churn log: %8.1f KB  \"%s...\"\n", double(bytes) / 1e3, kind.c_str());
    }
    const uint64_t rss_after = common::testing::resident_bytes(::getpid());

    const auto report = [&](const std::string& name, const Rtts& r) {
      state.counters[name + "_p50_ms"] = r.at(0.5);
      state.counters[name + "_p99_ms"] = r.at(0.99);
      state.counters[name + "_max_ms"] = r.max();
      state.counters[name + "_lost"] = double(r.lost);
      state.counters[name + "_probes"] = double(r.ms.size() + r.lost);
    };
    report("idle", idle);
    report("flood", flood);
    report("churn", churn);
    state.counters["flood_sent"] = double(flood_sent);
    state.counters["churn_s"] = churn_s;
    state.counters["churn_failed_commands"] = failed;
    state.counters["rss_before_mb"] = double(rss_before) / 1e6;
    state.counters["rss_peak_mb"] = double(rss_peak) / 1e6;
    state.counters["rss_after_mb"] = double(rss_after) / 1e6;
    state.counters["log_kb_per_s"] = churn_s > 0 ? double(log_bytes) / 1e3 / churn_s : -1;
  }
}
BENCHMARK(BM_ControlLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void print_summary(bench::RunSummary& s) {
  const std::string r = "BM_ControlLoad";
  if (s.get(r, "idle_probes") == 0) return;
  bench::summary_printf("\n%-7s %9s %9s %9s %6s %7s\n", "phase", "p50 ms", "p99 ms", "max ms",
                        "lost", "probes");
  for (const char* p : {"idle", "flood", "churn"}) {
    const std::string n(p);
    bench::summary_printf("%-7s %9.3f %9.3f %9.3f %6.0f %7.0f\n", p, s.get(r, n + "_p50_ms"),
                          s.get(r, n + "_p99_ms"), s.get(r, n + "_max_ms"), s.get(r, n + "_lost"),
                          s.get(r, n + "_probes"));
  }
  const double idle_p99 = s.get(r, "idle_p99_ms");
  bench::summary_printf("flood: %.0f initiations sent; max / idle p99 = %.2f (target <= 2)\n",
                        s.get(r, "flood_sent"), s.get(r, "flood_max_ms") / idle_p99);
  bench::summary_printf(
      "churn: %.1f s for %d peers added and removed, %.0f failed commands; max %.3f ms "
      "(target <= 50), lost %.0f (target 0)\n",
      s.get(r, "churn_s"), kChurnPeers, s.get(r, "churn_failed_commands"), s.get(r, "churn_max_ms"),
      s.get(r, "churn_lost"));
  bench::summary_printf(
      "RSS: before %.1f MB, peak %.1f MB, after %.1f MB; after / before = %.2f (target "
      "<= 1.2)\n",
      s.get(r, "rss_before_mb"), s.get(r, "rss_peak_mb"), s.get(r, "rss_after_mb"),
      s.get(r, "rss_after_mb") / s.get(r, "rss_before_mb"));
  bench::summary_printf("log during churn: %.2f KB/s (target <= 10)\n", s.get(r, "log_kb_per_s"));
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(&argc, argv)) return 1;
  if (!testing::TestNamespace::available()) {
    std::fprintf(stderr, "control_load_benchmark needs root (network namespaces); skipped\n");
    return 0;
  }
  // Only the churn phase counts lines (at Info); the console gets warnings.
  common::log::set_max_level(common::log::Level::Warn);
  bench::RunSummary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  print_summary(summary);
  benchmark::Shutdown();
  return 0;
}
