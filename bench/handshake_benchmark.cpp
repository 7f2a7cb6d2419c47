// Handshake cost: complete classic, pq35 and post35 exchanges between two
// tunnels (initiator and responder together, through the receive path), the
// responder's cost for one unauthenticated post35 initiation (what a flood
// costs before the rate limiter acts), the receiving device's cost for an
// authentic one with and without handing the tunnel the McEliece
// decapsulation of the peer lookup (also with the McEliece reference core in
// place of ours), and the primitives underneath. Ends with each exchange
// against the sum of its KEM operations and the share the McEliece
// decapsulations take. Times are CPU time of the whole process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/summary_reporter.h"
#include "oqs/big_stack.h"
#include "oqs/kyber768.h"
#include "oqs/oqs.h"
#include "oqs/testing/mceliece460896_reference.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/pq_handshake.h"
#include "pq_glenwick/src/noise/pq_kem.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace fs = std::filesystem;
namespace noise = glenwick::noise;
namespace testing = glenwick::noise::testing;
namespace ky = oqs::kyber768;
using noise::TunnResult;

testing::McElieceKeys make_mceliece_keys() {
  OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_classic_mceliece_460896);
  auto pair = oqs::kem_keypair_on_big_stack(*kem);
  OQS_KEM_free(kem);
  if (!pair) std::abort();
  return {pair->public_key, {pair->secret_key.span().begin(), pair->secret_key.span().end()}};
}

// Two McEliece key pairs and a folder for the key files, for the whole run.
struct Keys {
  fs::path dir = fs::temp_directory_path() / ("handshake_benchmark." + std::to_string(getpid()));
  testing::McElieceKeys a = make_mceliece_keys();
  testing::McElieceKeys b = make_mceliece_keys();
  Keys() { fs::create_directories(dir); }
  ~Keys() { fs::remove_all(dir); }
  static Keys& get() {
    static Keys keys;
    return keys;
  }
};

std::unique_ptr<testing::TunnelPair> make_pair(std::optional<noise::ProtocolVersion> pq) {
  if (!pq) return std::make_unique<testing::TunnelPair>(1);
  Keys& k = Keys::get();
  testing::PqSetup setup{k.dir, k.a, k.b, *pq, noise::CpaKem::Kyber768};
  return std::make_unique<testing::TunnelPair>(1, &setup);
}

// One second between exchanges: a fresh TAI64N stamp and a fresh reset period
// of both rate limiters.
void next_second(testing::TunnelPair& pair) {
  pair.clock.advance(std::chrono::seconds(1));
  pair.a.device_limiter->reset_count();
  pair.b.device_limiter->reset_count();
}

void run_exchanges(benchmark::State& state, std::optional<noise::ProtocolVersion> pq) {
  auto pair = make_pair(pq);
  // The pair has just written its key files; a key read within PeerPqKey's
  // settling time of its file's change is read again at the next use. A
  // device's key files are older than that by its first handshakes: measure
  // that steady state.
  if (pq) std::this_thread::sleep_for(noise::PeerPqKey::kSettle + std::chrono::milliseconds(100));
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  auto a = pair->a.tunnel->write();
  auto b = pair->b.tunnel->write();
  for (auto _ : state) {
    state.PauseTiming();
    next_second(*pair);
    state.ResumeTiming();
    const TunnResult init = noise::handshake::format_handshake_initiation(
        *a, a->handshake_method(), a->cpa_kem(), buf, true);
    const auto* i = init.get_if<TunnResult::WriteToNetwork>();
    const TunnResult response = i ? pair->deliver(*b, i->packet, out) : init;
    const auto* r = response.get_if<TunnResult::WriteToNetwork>();
    const TunnResult keepalive = r ? pair->deliver(*a, r->packet, buf) : response;
    const auto* k = keepalive.get_if<TunnResult::WriteToNetwork>();
    if (k == nullptr || !pair->deliver(*b, k->packet, out).is<TunnResult::Done>()) {
      state.SkipWithError(("exchange failed: " + keepalive.debug_string().substr(0, 80)).c_str());
      break;
    }
  }
}

void BM_Exchange_Classic(benchmark::State& state) { run_exchanges(state, std::nullopt); }
void BM_Exchange_Pq35(benchmark::State& state) { run_exchanges(state, noise::ProtocolVersion(3, 5, 9)); }
void BM_Exchange_Post35(benchmark::State& state) { run_exchanges(state, noise::ProtocolVersion(3, 6, 0)); }
BENCHMARK(BM_Exchange_Classic)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Exchange_Pq35)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Exchange_Post35)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A post35 initiation with a valid mac1 (anyone who knows the responder's
// certificate key can make one) whose identity field does not open: the
// responder does all its KEM work before it can tell.
void BM_Responder_UnauthenticatedPost35(benchmark::State& state) {
  auto pair = make_pair(noise::ProtocolVersion(3, 6, 0));
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  auto a = pair->a.tunnel->write();
  auto b = pair->b.tunnel->write();
  const TunnResult init = noise::handshake::format_handshake_initiation(
      *a, a->handshake_method(), a->cpa_kem(), buf, true);
  std::vector<uint8_t> forged = testing::single_datagram(init);
  forged[1380] ^= 1;
  const auto mac1 = glenwick::crypto::blake2s::mac(pair->b.device_limiter->mac1_key(),
                                                  std::span(forged).first(forged.size() - 32));
  std::copy(mac1.begin(), mac1.end(), forged.end() - 32);
  for (auto _ : state) {
    state.PauseTiming();
    next_second(*pair);
    state.ResumeTiming();
    if (pair->deliver(*b, forged, out).error() != noise::TunnelError::InvalidAeadTag) {
      state.SkipWithError("the forged initiation was not refused at the identity field");
      break;
    }
  }
}
BENCHMARK(BM_Responder_UnauthenticatedPost35)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The McEliece record's entry points pointed at the reference core while one
// of these lives. The handshake reads them through noise::pq::kem_records(),
// this process's own copy of the record (OQS_KEM_new hands out a fresh one),
// so the switch stays inside this benchmark program.
class ReferenceMcEliece {
 public:
  ReferenceMcEliece()
      : kem_(const_cast<OQS_KEM*>(noise::pq::kem_records().mceliece)), saved_(*kem_) {
    kem_->encaps = [](uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
      oqs::mceliece460896::reference::encaps(ct, ss, pk, common::SystemRandom::instance());
      return OQS_SUCCESS;
    };
    kem_->decaps = [](uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
      oqs::mceliece460896::reference::decaps(ss, ct, sk);
      return OQS_SUCCESS;
    };
  }
  ~ReferenceMcEliece() { *kem_ = saved_; }
  ReferenceMcEliece(const ReferenceMcEliece&) = delete;
  ReferenceMcEliece& operator=(const ReferenceMcEliece&) = delete;

 private:
  OQS_KEM* kem_;
  OQS_KEM saved_;
};

// The receiving device's cost for one authentic post35 initiation: the
// McEliece decapsulation that finds the sender (as Device::peer_for_packet
// does it), then the tunnel's acceptance and response. Arg 0: 0, the tunnel
// decapsulates again; 1, it takes the device's decapsulation (what the device
// does). Arg 1: 0, our McEliece; 1, the reference core.
void BM_Responder_Post35(benchmark::State& state) {
  const bool handed_over = state.range(0) == 1;
  auto pair = make_pair(noise::ProtocolVersion(3, 6, 0));
  std::optional<ReferenceMcEliece> reference;
  if (state.range(1) == 1) reference.emplace();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  auto a = pair->a.tunnel->write();
  auto b = pair->b.tunnel->write();
  for (auto _ : state) {
    state.PauseTiming();
    next_second(*pair);
    const std::vector<uint8_t> init = testing::single_datagram(
        noise::handshake::format_handshake_initiation(*a, a->handshake_method(), a->cpa_kem(), buf,
                                                      true));
    state.ResumeTiming();
    const auto packet = noise::ParsedPacket::parse(init);
    const auto* fields = packet->get_if<noise::HandshakeInitPost35>();
    noise::McElieceDecapsulation d;
    d.secret_key = pair->b.pq_private_key;
    std::copy(fields->mce.begin(), fields->mce.end(), d.ciphertext.begin());
    if (!noise::pq::mceliece_decaps(d.shared_secret, fields->mce, d.secret_key->span())) {
      state.SkipWithError("decapsulation failed");
      break;
    }
    const TunnResult response = b->handle_verified_packet(*packet, out, handed_over ? &d : nullptr);
    if (!response.is<TunnResult::WriteToNetwork>()) {
      state.SkipWithError(("no response: " + response.debug_string().substr(0, 80)).c_str());
      break;
    }
  }
}
BENCHMARK(BM_Responder_Post35)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// ------------------------------------------------------------ primitives

void BM_McEliece_Encaps(benchmark::State& state) {
  const Keys& k = Keys::get();
  std::array<uint8_t, 188> ct{};
  common::SecretArray<32> ss;
  for (auto _ : state) benchmark::DoNotOptimize(noise::pq::mceliece_encaps(ct, ss, k.a.public_key));
}
BENCHMARK(BM_McEliece_Encaps)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_McEliece_Decaps(benchmark::State& state) {
  const Keys& k = Keys::get();
  std::array<uint8_t, 188> ct{};
  common::SecretArray<32> ss;
  (void)noise::pq::mceliece_encaps(ct, ss, k.a.public_key);
  for (auto _ : state) benchmark::DoNotOptimize(noise::pq::mceliece_decaps(ss, ct, k.a.secret_key));
}
BENCHMARK(BM_McEliece_Decaps)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

struct KyberKeys {
  std::vector<uint8_t> pk = std::vector<uint8_t>(ky::kPublicKeyBytes);
  std::vector<uint8_t> sk = std::vector<uint8_t>(ky::kSecretKeyBytes);
  std::array<uint8_t, 32> ss{};
  KyberKeys() { keygen(); }
  void keygen() {
    ky::keypair(std::span<uint8_t, ky::kPublicKeyBytes>(pk.data(), pk.size()),
                std::span<uint8_t, ky::kSecretKeyBytes>(sk.data(), sk.size()));
  }
  std::span<const uint8_t, ky::kPublicKeyBytes> pk_span() const {
    return std::span<const uint8_t, ky::kPublicKeyBytes>(pk.data(), pk.size());
  }
  std::span<const uint8_t, ky::kSecretKeyBytes> sk_span() const {
    return std::span<const uint8_t, ky::kSecretKeyBytes>(sk.data(), sk.size());
  }
};

void BM_Kyber_Keypair(benchmark::State& state) {
  KyberKeys k;
  for (auto _ : state) {
    k.keygen();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Kyber_Keypair)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

const ky::Compression kCompressions[] = {ky::kCompression10_4, ky::kCompression9_3};

void BM_Kyber_Encaps(benchmark::State& state) {
  const ky::Compression c = kCompressions[state.range(0)];
  KyberKeys k;
  std::vector<uint8_t> ct(c.ciphertext_bytes());
  for (auto _ : state) benchmark::DoNotOptimize(ky::encaps(c, ct, k.ss, k.pk_span()));
}
BENCHMARK(BM_Kyber_Encaps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Kyber_Decaps(benchmark::State& state) {
  const ky::Compression c = kCompressions[state.range(0)];
  KyberKeys k;
  std::vector<uint8_t> ct(c.ciphertext_bytes());
  (void)ky::encaps(c, ct, k.ss, k.pk_span());
  for (auto _ : state) benchmark::DoNotOptimize(ky::decaps(c, k.ss, ct, k.sk_span()));
}
BENCHMARK(BM_Kyber_Decaps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// Reading and decoding the peer's key file (698880 base64 characters), which
// each side does once per peer (its tunnel keeps the decoded key).
void BM_ReadPqKeyFile(benchmark::State& state) {
  const Keys& k = Keys::get();
  const fs::path file = k.dir / "read.pq";
  testing::write_pq_key_file(file, k.a.public_key);
  for (auto _ : state) {
    auto key = noise::handshake::read_pq_key_file(file.string());
    if (key.size() != k.a.public_key.size()) state.SkipWithError("key file did not read back");
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_ReadPqKeyFile)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The runs, plus the CPU time per iteration of each benchmark.
class CpuTimeReporter : public bench::SummaryReporter {
 public:
  [[nodiscard]] double get(const std::string& name) const {
    auto it = cpu_.find(name);
    return it == cpu_.end() ? -1 : it->second;
  }

 protected:
  void record(const Run& r) override {
    std::string name = r.run_name.str();
    const std::string suffix = "/process_time";
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    cpu_[name] = cpu_seconds(r);
  }

 private:
  std::map<std::string, double> cpu_;
};

void summary(const CpuTimeReporter& r) {
  const double mce_enc = r.get("BM_McEliece_Encaps");
  const double mce_dec = r.get("BM_McEliece_Decaps");
  const double ky_gen = r.get("BM_Kyber_Keypair");
  const double ky_enc[] = {r.get("BM_Kyber_Encaps/0"), r.get("BM_Kyber_Encaps/1")};
  const double ky_dec[] = {r.get("BM_Kyber_Decaps/0"), r.get("BM_Kyber_Decaps/1")};
  const double file = r.get("BM_ReadPqKeyFile");
  if (mce_enc < 0 || mce_dec < 0 || ky_gen < 0 || file < 0) return;  // filtered out
  bench::summary_printf("\nCPU time per operation (ms):\n");
  struct Row {
    const char* label;
    const char* name;
    int compression;  // index into the Kyber rows
  };
  const Row rows[] = {{"post35 exchange", "BM_Exchange_Post35", 0},
                      {"pq35 exchange", "BM_Exchange_Pq35", 1}};
  for (const Row& row : rows) {
    const double exchange = r.get(row.name);
    if (exchange < 0) continue;
    // Both sides: one McEliece encapsulation and one decapsulation each, the
    // initiator's Kyber key pair and decapsulation, the responder's Kyber
    // encapsulation.
    const double kems = 2 * mce_enc + 2 * mce_dec + ky_gen + ky_enc[row.compression] +
                        ky_dec[row.compression];
    bench::summary_printf("%-34s %9.3f / KEM operations %9.3f = %.3f (target <= 1.3)\n", row.label,
                          exchange * 1e3, kems * 1e3, exchange / kems);
    bench::summary_printf("%-34s %8.1f%%\n", "  of which McEliece decapsulation",
                          200 * mce_dec / exchange);
    // Each side's tunnel reads the peer's key file once and then keeps the key.
    bench::summary_printf("%-34s %8.1f%% (read once per peer, not per exchange)\n",
                          "  two key file reads would add", 200 * file / exchange);
  }
  const double unauth = r.get("BM_Responder_UnauthenticatedPost35");
  if (unauth >= 0) {
    const double kems = mce_enc + mce_dec + ky_enc[0];
    bench::summary_printf("%-34s %9.3f / KEM operations %9.3f = %.3f\n",
                          "unauthenticated post35 init", unauth * 1e3, kems * 1e3, unauth / kems);
    bench::summary_printf("%-34s %8.1f%%\n", "  of which McEliece decapsulation",
                          100 * mce_dec / unauth);
  }
  const double again = r.get("BM_Responder_Post35/0/0");
  const double handed = r.get("BM_Responder_Post35/1/0");
  if (again >= 0 && handed >= 0) {
    bench::summary_printf("%-34s %9.3f\n", "post35 init, tunnel decapsulates", again * 1e3);
    bench::summary_printf("%-34s %9.3f (saves %.1f%%)\n", "post35 init, decapsulation handed",
                          handed * 1e3, 100 * (again - handed) / again);
  }
  const double ref_again = r.get("BM_Responder_Post35/0/1");
  const double ref_handed = r.get("BM_Responder_Post35/1/1");
  if (ref_again >= 0 && ref_handed >= 0 && again >= 0 && handed >= 0) {
    bench::summary_printf("%-34s %9.3f (ours / reference %.3f)\n",
                          "  same with the reference McEliece", ref_again * 1e3, again / ref_again);
    bench::summary_printf("%-34s %9.3f (ours / reference %.3f)\n", "  handed, reference McEliece",
                          ref_handed * 1e3, handed / ref_handed);
  }
  const double classic = r.get("BM_Exchange_Classic");
  if (classic >= 0) bench::summary_printf("%-34s %9.3f\n", "classic exchange", classic * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initialize(&argc, argv)) return 1;
  CpuTimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}
