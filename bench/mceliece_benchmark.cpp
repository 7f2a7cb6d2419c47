// Classic McEliece 460896: our implementation against the reference (PQClean's
// portable code in the same framing) in the same run. Key generation walks the
// same seeds for both (the number of discarded seeds varies a lot from seed to
// seed), so both do the same work. Ends with the ratios ours / reference of
// time per operation (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/random.h"
#include "oqs/mceliece460896.h"
#include "oqs/mceliece460896/key_generator.h"
#include "oqs/testing/mceliece460896_reference.h"

namespace {

namespace mc = oqs::mceliece460896;
using Bytes = std::vector<uint8_t>;

// A fixed count makes every key pair case walk seeds 1 to 12. Left to choose by elapsed time, the
// library could give the faster side more seeds, and so other work. The count is also part of the
// benchmark names that main looks up.
constexpr int kKeypairIterations = 12;

// Input shared by the encapsulation and decapsulation cases. The reference makes the keys, the
// ciphertext and the shared secret, so our decapsulation is also checked against a secret it had
// no part in making.
struct Fixture {
  Bytes pk = Bytes(mc::kPublicKeyBytes);
  Bytes sk = Bytes(mc::kSecretKeyBytes);
  Bytes ct = Bytes(mc::kCiphertextBytes);
  Bytes ss = Bytes(mc::kSharedSecretBytes);
  Fixture() {
    // One generator with a fixed seed serves both calls, so every run of the program measures the
    // same key and ciphertext.
    common::DeterministicRandom r(7);
    mc::reference::keypair(pk.data(), sk.data(), r);
    mc::reference::encaps(ct.data(), ss.data(), pk.data(), r);
  }
  static Fixture& get() {
    // Built on the first call, which the cases make ahead of their timing loops. The slow key
    // generation is therefore not timed, and is not run at all when a filter leaves these cases
    // out.
    static Fixture f;
    return f;
  }
};

void BM_Keypair_Ours(benchmark::State& state) {
  Bytes pk(mc::kPublicKeyBytes), sk(mc::kSecretKeyBytes);
  uint64_t seed = 0;
  for (auto _ : state) {
    // Incremented before use, so the first key pair has seed 1. The other two key pair cases count
    // the same way and have to stay in step with this one.
    common::DeterministicRandom r(++seed);
    // A span of fixed extent needs a vector of exactly that size, which is why the buffers are
    // sized with the same constants.
    mc::keypair(std::span<uint8_t, mc::kPublicKeyBytes>(pk),
                std::span<uint8_t, mc::kSecretKeyBytes>(sk), r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Keypair_Ours)->Unit(benchmark::kMillisecond)->Iterations(kKeypairIterations);

// The same with the portable build of key generation's kernels (what a CPU
// without AVX2 runs).
void BM_Keypair_OursPortable(benchmark::State& state) {
  Bytes pk(mc::kPublicKeyBytes), sk(mc::kSecretKeyBytes);
  uint64_t seed = 0;
  for (auto _ : state) {
    common::DeterministicRandom r(++seed);
    uint8_t bytes[mc::kSeedBytes];
    r.fill(bytes);
    // Takes seed bytes instead of a generator, hence the draw above, and names the kernels
    // explicitly so that the CPU has no say in the choice.
    mc::generate_key_pair(pk.data(), sk.data(), bytes, mc::portable_kernels());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Keypair_OursPortable)->Unit(benchmark::kMillisecond)->Iterations(kKeypairIterations);

void BM_Keypair_Reference(benchmark::State& state) {
  Bytes pk(mc::kPublicKeyBytes), sk(mc::kSecretKeyBytes);
  uint64_t seed = 0;
  for (auto _ : state) {
    common::DeterministicRandom r(++seed);
    mc::reference::keypair(pk.data(), sk.data(), r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Keypair_Reference)->Unit(benchmark::kMillisecond)->Iterations(kKeypairIterations);

void BM_Encaps_Ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  common::DeterministicRandom r(1);
  Bytes ct(mc::kCiphertextBytes), ss(mc::kSharedSecretBytes);
  for (auto _ : state) {
    // Writes to local buffers: overwriting the fixture's ciphertext or secret would break the pair
    // that the decapsulation cases rely on.
    mc::encaps(std::span<uint8_t, mc::kCiphertextBytes>(ct),
               std::span<uint8_t, mc::kSharedSecretBytes>(ss),
               std::span<const uint8_t, mc::kPublicKeyBytes>(f.pk), r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Encaps_Ours)->Unit(benchmark::kMicrosecond);

void BM_Encaps_Reference(benchmark::State& state) {
  Fixture& f = Fixture::get();
  common::DeterministicRandom r(1);
  Bytes ct(mc::kCiphertextBytes), ss(mc::kSharedSecretBytes);
  for (auto _ : state) {
    mc::reference::encaps(ct.data(), ss.data(), f.pk.data(), r);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Encaps_Reference)->Unit(benchmark::kMicrosecond);

void BM_Decaps_Ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  Bytes ss(mc::kSharedSecretBytes);
  for (auto _ : state) {
    mc::decaps(std::span<uint8_t, mc::kSharedSecretBytes>(ss),
               std::span<const uint8_t, mc::kCiphertextBytes>(f.ct),
               std::span<const uint8_t, mc::kSecretKeyBytes>(f.sk));
    benchmark::ClobberMemory();
  }
  // Compared after the loop so that the check is not timed. Every iteration decapsulates the same
  // ciphertext, and the buffer holds the last result.
  if (ss != f.ss) state.SkipWithError("decapsulation gave another key");
}
BENCHMARK(BM_Decaps_Ours)->Unit(benchmark::kMicrosecond);

void BM_Decaps_Reference(benchmark::State& state) {
  Fixture& f = Fixture::get();
  Bytes ss(mc::kSharedSecretBytes);
  for (auto _ : state) {
    mc::reference::decaps(ss.data(), f.ct.data(), f.sk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Decaps_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print_ratios(
      argc, argv, "ours / reference, time per operation (below 1: ours is faster):",
      [](const auto& r) {
        // Iterations() extends the registered name, giving BM_Keypair_Ours/iterations:12. The
        // encapsulation and decapsulation cases set no count and are looked up by their plain
        // names.
        const std::string keypair = "/iterations:" + std::to_string(kKeypairIterations);
        r.print_ratio("key pair", "BM_Keypair_Ours" + keypair, "BM_Keypair_Reference" + keypair);
        r.print_ratio("key pair, portable", "BM_Keypair_OursPortable" + keypair,
                      "BM_Keypair_Reference" + keypair);
        r.print_ratio("encapsulation", "BM_Encaps_Ours", "BM_Encaps_Reference");
        r.print_ratio("decapsulation", "BM_Decaps_Ours", "BM_Decaps_Reference");
      });
}
