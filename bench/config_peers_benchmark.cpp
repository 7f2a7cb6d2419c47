// Reading the configured peers of a 200-peer configuration with warm key
// caches (every key file already on disk, no request to the control service),
// next to the file work alone: reading the same 200 ".pqkey.pub" files (full
// Classic McEliece 460896 public keys in base64) and checking their base64.
// The read runs under the sessions and VPN table locks, so it should cost
// little beyond that file work (target: at most 1.5 times).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/ratio_reporter.h"
#include "common/encoding.h"
#include "common/log.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/keys/key_files.h"
#include "daemon/src/vpn/config_peers.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace {

using wendral::vpn::testing::PeerRig;

constexpr int kPeers = 200;

struct WarmCache {
  PeerRig rig{kPeers};
  nlohmann::json document;
  std::vector<std::string> pq_files;

  WarmCache() {
    std::vector<nlohmann::json> entries;
    const auto dir = rig.dir.path() / "keys" / "example.com";
    std::filesystem::create_directories(dir);
    for (int n = 1; n <= kPeers; ++n) {
      entries.push_back(
          PeerRig::entry(n, {{"last_persisted_key_update", "2024-05-01T10:00:00+0000"}}));
      const std::string v = fmt::format("100.64.0.{}", n);
      pq_files.push_back((dir / (v + ".pqkey.pub")).string());
      common::testing::write_text(pq_files.back(),
                                  PeerRig::pq_key(n, wendral::key::kPqPublicKeyBytes));
      common::testing::write_text(dir / (v + ".hs_certkey.pub"), PeerRig::cert_key(n));
      common::testing::write_text(dir / (v + ".lastkeyupdate"), "2024-05-01T10:00:00Z");
    }
    document = PeerRig::document(entries);
  }
};

WarmCache& warm() {
  static WarmCache cache;
  return cache;
}

void BM_GetPeersFromConfig200Warm(benchmark::State& state) {
  WarmCache& w = warm();
  w.rig.service.clear_log();
  for (auto _ : state) {
    wendral::vpn::ExitNodeState exits;
    auto peers = wendral::vpn::get_peers_from_config(w.document, w.rig.session(), {}, exits);
    if (peers.size() != size_t(kPeers)) state.SkipWithError("peers missing");
    benchmark::DoNotOptimize(peers);
  }
  if (!w.rig.service.requests().empty()) state.SkipWithError("caches were not warm");
}
BENCHMARK(BM_GetPeersFromConfig200Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndCheck200PqKeyFiles(benchmark::State& state) {
  WarmCache& w = warm();
  for (auto _ : state) {
    size_t valid = 0;
    for (const auto& file : w.pq_files) {
      auto text = wendral::key::files::read_text(file, wendral::key::files::Kind::Public);
      if (text && common::base64_valid(*text)) ++valid;
    }
    if (valid != size_t(kPeers)) state.SkipWithError("files missing");
  }
}
BENCHMARK(BM_ReadAndCheck200PqKeyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  common::log::set_max_level(common::log::Level::Info);
  return bench::run_and_print_ratios(
      argc, argv, "get_peers_from_config (200 peers, warm caches) / the file work alone:",
      [](const bench::RatioReporter& r) {
        r.print_ratio("peers from config / read+check pq files",
                      "BM_GetPeersFromConfig200Warm/real_time",
                      "BM_ReadAndCheck200PqKeyFiles/real_time");
      });
}
