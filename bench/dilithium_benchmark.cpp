// Our round-3 Dilithium (through the OQS_SIG calls the system uses) beside
// PQClean's ML-DSA at the same parameter sets, which shares its arithmetic, in
// the same run. Every signing iteration signs a different message, so that the
// rejection loop's repetitions average out. Ends with the ratios
// ours / PQClean (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/bytes.h"
#include "oqs/oqs.h"

extern "C" {
// The expansion needs C linkage from the enclosing extern "C", since a mangled C++ name would not
// match PQClean's C symbols. P is pasted into each name, so MLDSA44 yields
// PQCLEAN_MLDSA44_CLEAN_crypto_sign_keypair and its two siblings.
#define WENDRAL_MLDSA_DECLARE(P)                                                                  \
  int PQCLEAN_##P##_CLEAN_crypto_sign_keypair(uint8_t* pk, uint8_t* sk);                          \
  int PQCLEAN_##P##_CLEAN_crypto_sign_signature(uint8_t* sig, size_t* siglen, const uint8_t* m,   \
                                                size_t mlen, const uint8_t* sk);                  \
  int PQCLEAN_##P##_CLEAN_crypto_sign_verify(const uint8_t* sig, size_t siglen, const uint8_t* m, \
                                             size_t mlen, const uint8_t* pk);
WENDRAL_MLDSA_DECLARE(MLDSA44)
WENDRAL_MLDSA_DECLARE(MLDSA65)
WENDRAL_MLDSA_DECLARE(MLDSA87)
#undef WENDRAL_MLDSA_DECLARE
}

namespace {

// One signature scheme as three calls, with its lengths.
struct Scheme {
  const char* label;
  // sig_len only sizes the signature buffer; the length to pass to verify is the one sign writes
  // through its size_t pointer.
  size_t pk_len, sk_len, sig_len;
  // Plain function pointers, so that PQClean's functions fit directly and ours fit as lambdas
  // without captures. The loops below take 0 from sign and verify as success.
  int (*keypair)(uint8_t*, uint8_t*);
  int (*sign)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*);
  int (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
};

// Ours, through the OQS_SIG record of the name.
template <int Level>
const OQS_SIG& record() {
  // One record per Level, looked up on the first call and kept for the rest of the process, so the
  // lambdas in ours() pay no lookup per operation. record<3>() asks for "Dilithium3".
  static OQS_SIG* sig = OQS_SIG_new(("Dilithium" + std::to_string(Level)).c_str());
  return *sig;
}

// A lambda that captured s could not become a function pointer, so each one calls record<Level>()
// again; the template argument is what makes the three schemes' pointers differ.
template <int Level>
Scheme ours() {
  const OQS_SIG& s = record<Level>();
  return {s.method_name,
          s.length_public_key,
          s.length_secret_key,
          s.length_signature,
          [](uint8_t* pk, uint8_t* sk) { return int(record<Level>().keypair(pk, sk)); },
          [](uint8_t* sig, size_t* len, const uint8_t* m, size_t m_len, const uint8_t* sk) {
            return int(record<Level>().sign(sig, len, m, m_len, sk));
          },
          [](const uint8_t* sig, size_t len, const uint8_t* m, size_t m_len, const uint8_t* pk) {
            // OQS_SIG takes the message before the signature, while Scheme follows PQClean's order
            // with the signature first, hence the swap.
            return int(record<Level>().verify(m, m_len, sig, len, pk));
          }};
}

#define WENDRAL_MLDSA_SCHEME(P, LABEL, PK, SK, SIG)                                       \
  Scheme {                                                                                \
    LABEL, PK, SK, SIG, PQCLEAN_##P##_CLEAN_crypto_sign_keypair,                          \
        PQCLEAN_##P##_CLEAN_crypto_sign_signature, PQCLEAN_##P##_CLEAN_crypto_sign_verify \
  }

const Scheme& scheme(int64_t index) {
  // The order is a contract with main(): entry i of ours is compared with entry i + 3 of PQClean.
  // The index is not range-checked, so DenseRange must stay within 0 to 5.
  static const Scheme kSchemes[] = {
      ours<2>(),
      ours<3>(),
      ours<5>(),
      WENDRAL_MLDSA_SCHEME(MLDSA44, "ML-DSA-44", 1312, 2560, 2420),
      WENDRAL_MLDSA_SCHEME(MLDSA65, "ML-DSA-65", 1952, 4032, 3309),
      WENDRAL_MLDSA_SCHEME(MLDSA87, "ML-DSA-87", 2592, 4896, 4627),
  };
  return kSchemes[index];
}
#undef WENDRAL_MLDSA_SCHEME

constexpr size_t kMessageBytes = 64;  // about the size of a signed request header set
constexpr unsigned kSignedMessages = 64;

// s refers into the static table of scheme(), which outlives every Keys object. The key pair is
// made in the constructor, before any timed loop starts.
struct Keys {
  const Scheme& s;
  std::vector<uint8_t> pk, sk, sig;
  std::vector<uint8_t> msg = std::vector<uint8_t>(kMessageBytes, 0x42);
  explicit Keys(const Scheme& scheme)
      : s(scheme), pk(scheme.pk_len), sk(scheme.sk_len), sig(scheme.sig_len) {
    s.keypair(pk.data(), sk.data());
  }
  // Message number i: the counter in its first bytes.
  const std::vector<uint8_t>& message(uint32_t i) {
    // Rewrites the one shared buffer in place: the first four bytes change, the other 60 stay
    // 0x42. The returned reference shows the new content after the next call, so use a message
    // before asking for another.
    common::store_u32_le(msg.data(), i);
    return msg;
  }
};

void BM_Keypair(benchmark::State& state) {
  Keys k(scheme(state.range(0)));
  state.SetLabel(k.s.label);
  for (auto _ : state) {
    // Each pass overwrites the same two buffers; ClobberMemory makes the compiler treat those
    // writes as observed, so it cannot drop them.
    k.s.keypair(k.pk.data(), k.sk.data());
    benchmark::ClobberMemory();
  }
}

void BM_Sign(benchmark::State& state) {
  Keys k(scheme(state.range(0)));
  state.SetLabel(k.s.label);
  uint32_t i = 0;
  size_t len = 0;
  for (auto _ : state) {
    const auto& m = k.message(i++);
    // SkipWithError does not leave the loop by itself, so the break has to follow it.
    if (k.s.sign(k.sig.data(), &len, m.data(), m.size(), k.sk.data()) != 0) {
      state.SkipWithError("signing failed");
      break;
    }
    benchmark::ClobberMemory();
  }
}

void BM_Verify(benchmark::State& state) {
  Keys k(scheme(state.range(0)));
  state.SetLabel(k.s.label);
  // All signatures are made before the timed loop, so only verification is measured. Each one's
  // length is kept in lens, because verify needs the length sign reported.
  std::vector<std::vector<uint8_t>> sigs(kSignedMessages, std::vector<uint8_t>(k.s.sig_len));
  std::vector<size_t> lens(kSignedMessages);
  for (uint32_t i = 0; i < kSignedMessages; ++i) {
    const auto& m = k.message(i);
    k.s.sign(sigs[i].data(), &lens[i], m.data(), m.size(), k.sk.data());
  }
  uint32_t i = 0;
  for (auto _ : state) {
    // Cycles through the prepared signatures: iteration 64 is back at n = 0. Message n must be
    // rebuilt to match signature n, which adds a four-byte store to the timed work.
    const uint32_t n = i++ % kSignedMessages;
    const auto& m = k.message(n);
    if (k.s.verify(sigs[n].data(), lens[n], m.data(), m.size(), k.pk.data()) != 0) {
      state.SkipWithError("verification failed");
      break;
    }
  }
}

// 0..2: ours (Dilithium2, 3, 5); 3..5: ML-DSA-44, 65, 87.
BENCHMARK(BM_Keypair)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
// MinTime also changes the reported name, to "BM_Sign/0/min_time:1.000" for example. main() looks
// the runs up by that name, so a change here needs the same change in its suffix.
BENCHMARK(BM_Sign)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Verify)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print_ratios(
      argc, argv, "ours (round-3 Dilithium) / PQClean ML-DSA (clean), time per operation:",
      [](const bench::RatioReporter& reporter) {
        const char* const kLabels[] = {"Dilithium2 / ML-DSA-44", "Dilithium3 / ML-DSA-65",
                                       "Dilithium5 / ML-DSA-87"};
        for (int i = 0; i < 3; ++i) {
          // For i = 1 and "Sign" this divides BM_Sign/1/min_time:1.000 by
          // BM_Sign/4/min_time:1.000, that is Dilithium3 by ML-DSA-65; key pair and verify runs
          // have no suffix.
          for (const std::string op : {"Keypair", "Sign", "Verify"}) {
            const std::string suffix = op == "Sign" ? "/min_time:1.000" : "";
            reporter.print_ratio((std::string(kLabels[i]) + " " + op).c_str(),
                                 "BM_" + op + "/" + std::to_string(i) + suffix,
                                 "BM_" + op + "/" + std::to_string(i + 3) + suffix);
          }
        }
      });
}
