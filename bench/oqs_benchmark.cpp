// Post-quantum algorithm layer: McEliece key pair / encapsulation /
// decapsulation, and sign / verify for each signature name.
#include <benchmark/benchmark.h>

#include <vector>

#include "oqs/big_stack.h"
#include "oqs/oqs.h"

namespace {

void BM_McElieceKeypair(benchmark::State& state) {
  OQS_KEM* kem = OQS_KEM_new("Classic-McEliece-460896");
  for (auto _ : state) {
    auto pair = oqs::kem_keypair_on_big_stack(*kem);
    benchmark::DoNotOptimize(pair);
  }
  OQS_KEM_free(kem);
}
BENCHMARK(BM_McElieceKeypair)->Unit(benchmark::kMillisecond)->Iterations(3);

// Members are initialised in the order they are declared: the key pair and the ciphertext size
// both need `kem`, which has to stay first.
struct McElieceFixture {
  OQS_KEM* kem = OQS_KEM_new("Classic-McEliece-460896");
  oqs::KemKeyPair pair = *oqs::kem_keypair_on_big_stack(*kem);
  std::vector<uint8_t> ct = std::vector<uint8_t>(kem->length_ciphertext);
  std::vector<uint8_t> ss = std::vector<uint8_t>(32);
  static McElieceFixture& get() {
    static McElieceFixture f;
    return f;
  }
};

void BM_McElieceEncaps(benchmark::State& state) {
  // Fetched ahead of the loop, so that a first call, which generates the key pair, is not timed.
  auto& f = McElieceFixture::get();
  for (auto _ : state) {
    OQS_KEM_encaps(f.kem, f.ct.data(), f.ss.data(), f.pair.public_key.data());
  }
}
BENCHMARK(BM_McElieceEncaps)->Unit(benchmark::kMicrosecond);

void BM_McElieceDecaps(benchmark::State& state) {
  auto& f = McElieceFixture::get();
  // The fixture's ciphertext is all zeros until something encapsulates. Doing it here gives
  // decapsulation a matching one even when a filter leaves the encapsulation case out.
  OQS_KEM_encaps(f.kem, f.ct.data(), f.ss.data(), f.pair.public_key.data());
  for (auto _ : state) {
    OQS_KEM_decaps(f.kem, f.ss.data(), f.ct.data(), f.pair.secret_key.data());
  }
}
BENCHMARK(BM_McElieceDecaps)->Unit(benchmark::kMicrosecond);

// The benchmark argument is an index into this list, so DenseRange(0, 4) below must change with
// its length.
const char* const kSigNames[] = {"Dilithium2", "Dilithium3", "Dilithium5", "Falcon-512",
                                 "Falcon-1024"};

// Owns `sig` and frees it in the destructor, so a copy would free it twice.
struct SigFixture {
  OQS_SIG* sig;
  std::vector<uint8_t> pk, sk, s, msg = std::vector<uint8_t>(256, 0x42);
  size_t s_len = 0;
  explicit SigFixture(const char* name) : sig(OQS_SIG_new(name)) {
    pk.resize(sig->length_public_key);
    sk.resize(sig->length_secret_key);
    s.resize(sig->length_signature);
    OQS_SIG_keypair(sig, pk.data(), sk.data());
    // `s` has room for the longest signature and `s_len` receives the actual length, which
    // verification must be given. Signing once here lets BM_Verify run without BM_Sign.
    OQS_SIG_sign(sig, s.data(), &s_len, msg.data(), msg.size(), sk.data());
  }
  ~SigFixture() { OQS_SIG_free(sig); }
};

void BM_Sign(benchmark::State& state) {
  SigFixture f(kSigNames[state.range(0)]);
  // The name shows only the index; the label tells that BM_Sign/3 is Falcon-512.
  state.SetLabel(kSigNames[state.range(0)]);
  for (auto _ : state) {
    OQS_SIG_sign(f.sig, f.s.data(), &f.s_len, f.msg.data(), f.msg.size(), f.sk.data());
  }
}
BENCHMARK(BM_Sign)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_Verify(benchmark::State& state) {
  SigFixture f(kSigNames[state.range(0)]);
  state.SetLabel(kSigNames[state.range(0)]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        OQS_SIG_verify(f.sig, f.msg.data(), f.msg.size(), f.s.data(), f.s_len, f.pk.data()));
  }
}
BENCHMARK(BM_Verify)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
