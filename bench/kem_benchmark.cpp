// The ephemeral KEMs of the post-quantum handshake: our Kyber768 (both
// compressions) and the Varlow KEM, beside PQClean's ML-KEM-768 in the same
// run. Ends with the ratios ours / PQClean (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/ratio_reporter.h"
#include "oqs/kyber768.h"
#include "oqs/oqs.h"
#include "varlow_kem/varlow_kem.h"

extern "C" {
// Declared by hand with C linkage; outputs come first, and in decapsulation the shared secret
// precedes the ciphertext.
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(uint8_t* pk, uint8_t* sk);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(uint8_t* ct, uint8_t* ss, const uint8_t* pk);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk);
}

namespace {

namespace ky = oqs::kyber768;

// Buffers for both Kyber768 and PQClean's ML-KEM-768, whose keys have the same lengths, so the two
// sides work on equally sized data.
struct KyberKeys {
  std::vector<uint8_t> pk = std::vector<uint8_t>(ky::kPublicKeyBytes);
  std::vector<uint8_t> sk = std::vector<uint8_t>(ky::kSecretKeyBytes);
  std::vector<uint8_t> ss = std::vector<uint8_t>(32);
  std::span<uint8_t, ky::kPublicKeyBytes> pk_span() {
    // A span of fixed extent built from a pointer and a size requires the size to equal the
    // extent, so these vectors must never be resized.
    return std::span<uint8_t, ky::kPublicKeyBytes>(pk.data(), pk.size());
  }
  std::span<uint8_t, ky::kSecretKeyBytes> sk_span() {
    return std::span<uint8_t, ky::kSecretKeyBytes>(sk.data(), sk.size());
  }
  std::span<uint8_t, 32> ss_span() { return std::span<uint8_t, 32>(ss.data(), 32); }
  // The member initializers have already sized the vectors when this body runs, so the spans are
  // valid. The PQClean cases get this Kyber key pair too.
  KyberKeys() { ky::keypair(pk_span(), sk_span()); }
};

// Indexed by the benchmark argument: 0 is (10, 4), 1 is (9, 3). main() relies on the same order
// through the "/0" and "/1" in the run names.
const ky::Compression kCompressions[] = {ky::kCompression10_4, ky::kCompression9_3};

void BM_Kyber768_Keypair(benchmark::State& state) {
  KyberKeys k;
  for (auto _ : state) {
    ky::keypair(k.pk_span(), k.sk_span());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Kyber768_Keypair);

void BM_Kyber768_Encaps(benchmark::State& state) {
  const ky::Compression c = kCompressions[state.range(0)];
  KyberKeys k;
  // The ciphertext length depends on the compression, so the buffer is sized from c rather than
  // from a constant.
  std::vector<uint8_t> ct(c.ciphertext_bytes());
  for (auto _ : state) {
    // DoNotOptimize keeps the returned value alive; ClobberMemory does the same for the ciphertext
    // and secret written to memory.
    benchmark::DoNotOptimize(ky::encaps(c, ct, k.ss_span(), k.pk_span()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Kyber768_Encaps)->Arg(0)->Arg(1);  // (10, 4), (9, 3)

void BM_Kyber768_Decaps(benchmark::State& state) {
  const ky::Compression c = kCompressions[state.range(0)];
  KyberKeys k;
  // Filled once before timing by an encapsulation to the same key pair, so every iteration
  // decapsulates the same matching ciphertext.
  std::vector<uint8_t> ct(c.ciphertext_bytes());
  (void)ky::encaps(c, ct, k.ss_span(), k.pk_span());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ky::decaps(c, k.ss_span(), ct, k.sk_span()));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Kyber768_Decaps)->Arg(0)->Arg(1);

void BM_PQClean_MLKEM768_Keypair(benchmark::State& state) {
  KyberKeys k;
  for (auto _ : state) {
    // Replaces the Kyber pair from the constructor; only PQClean's key generation is timed.
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(k.pk.data(), k.sk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PQClean_MLKEM768_Keypair);

void BM_PQClean_MLKEM768_Encaps(benchmark::State& state) {
  KyberKeys k;
  // ML-KEM-768 compresses with (10, 4) as well, so its 1088-byte ciphertext has the length of that
  // Kyber variant.
  std::vector<uint8_t> ct(ky::kCiphertextBytes10_4);
  for (auto _ : state) {
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), k.ss.data(), k.pk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PQClean_MLKEM768_Encaps);

void BM_PQClean_MLKEM768_Decaps(benchmark::State& state) {
  KyberKeys k;
  std::vector<uint8_t> ct(ky::kCiphertextBytes10_4);
  // The key pair comes from ky::keypair, whose encoding ML-KEM-768 shares; the ciphertext must
  // come from PQClean's own encapsulation, since the two schemes derive the shared secret
  // differently.
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), k.ss.data(), k.pk.data());
  for (auto _ : state) {
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(k.ss.data(), ct.data(), k.sk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PQClean_MLKEM768_Decaps);

// The constructor makes the key pair first and then encapsulates to it, so ct already matches sk
// when the decapsulation case starts.
struct VarlowKeys {
  std::vector<uint8_t> pk = std::vector<uint8_t>(varlow::kPublicKeyBytes);
  std::vector<uint8_t> sk = std::vector<uint8_t>(varlow::kSecretKeyBytes);
  std::vector<uint8_t> ct = std::vector<uint8_t>(varlow::kCiphertextBytes);
  std::vector<uint8_t> ss = std::vector<uint8_t>(varlow::kSharedSecretBytes);
  VarlowKeys() {
    OQS_KEM_saber_varlow_keypair(pk.data(), sk.data());
    OQS_KEM_saber_varlow_encaps(ct.data(), ss.data(), pk.data());
  }
};

void BM_Varlow_Keypair(benchmark::State& state) {
  VarlowKeys k;
  for (auto _ : state) {
    // From the first pass on, ct no longer belongs to the key pair, which does not matter here
    // because this case never decapsulates.
    OQS_KEM_saber_varlow_keypair(k.pk.data(), k.sk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Varlow_Keypair);

void BM_Varlow_Encaps(benchmark::State& state) {
  VarlowKeys k;
  for (auto _ : state) {
    OQS_KEM_saber_varlow_encaps(k.ct.data(), k.ss.data(), k.pk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Varlow_Encaps);

void BM_Varlow_Decaps(benchmark::State& state) {
  VarlowKeys k;
  for (auto _ : state) {
    // Reads the ciphertext and secret key without changing them and rewrites ss, so the input is
    // the same in each iteration.
    OQS_KEM_saber_varlow_decaps(k.ss.data(), k.ct.data(), k.sk.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Varlow_Decaps);

}  // namespace

int main(int argc, char** argv) {
  // The strings must equal the registered names, with "/0" or "/1" appended where Arg was used;
  // renaming a benchmark function means changing them here too.
  return bench::run_and_print_ratios(
      argc, argv, "ours / PQClean ML-KEM-768 (clean), time per operation:",
      [](const bench::RatioReporter& reporter) {
        reporter.print_ratio("Kyber768 key pair", "BM_Kyber768_Keypair",
                             "BM_PQClean_MLKEM768_Keypair");
        reporter.print_ratio("Kyber768 (10,4) encaps", "BM_Kyber768_Encaps/0",
                             "BM_PQClean_MLKEM768_Encaps");
        reporter.print_ratio("Kyber768 (10,4) decaps", "BM_Kyber768_Decaps/0",
                             "BM_PQClean_MLKEM768_Decaps");
        // PQClean has no (9, 3) variant here, so both compressions are divided by the same
        // ML-KEM-768 run. This ratio therefore also contains the effect of the different
        // compression.
        reporter.print_ratio("Kyber768 (9,3) encaps", "BM_Kyber768_Encaps/1",
                             "BM_PQClean_MLKEM768_Encaps");
        reporter.print_ratio("Kyber768 (9,3) decaps", "BM_Kyber768_Decaps/1",
                             "BM_PQClean_MLKEM768_Decaps");
        // Varlow is a different KEM from ML-KEM-768, so these three ratios compare the cost of two
        // schemes, not two implementations of one.
        reporter.print_ratio("Varlow key pair", "BM_Varlow_Keypair", "BM_PQClean_MLKEM768_Keypair");
        reporter.print_ratio("Varlow encaps", "BM_Varlow_Encaps", "BM_PQClean_MLKEM768_Encaps");
        reporter.print_ratio("Varlow decaps", "BM_Varlow_Decaps", "BM_PQClean_MLKEM768_Decaps");
      });
}
