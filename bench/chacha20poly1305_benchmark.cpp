// ChaCha20-Poly1305 seal and open: ours (each implementation this CPU runs)
// beside libsodium's and OpenSSL's, on the same buffers, at 64, 1420 (a full
// tunnel packet) and 8192 bytes. Ends with the ratios of CPU time per
// operation, ours / theirs (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "bench/run_summary.h"
#include "common/random.h"
#include "pq_glenwick/src/crypto/aead_impl.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/crypto/sodium.h"

namespace {

namespace crypto = glenwick::crypto;
using crypto::detail::AeadImpl;

// Both the registration loop and the summary loop in main walk this array, so a size added here
// gets its benchmarks and its table rows together.
constexpr size_t kSizes[] = {64, 1420, 8192};

// Inputs for one size. The generator is seeded with the size, so every implementation works on the
// same key, nonce and plaintext at that size. ct and out have 16 bytes more than the plaintext for
// the tag: 1436 for a 1420-byte message.
struct Buffers {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  std::vector<uint8_t> pt, ct, out;
  explicit Buffers(size_t n) : pt(n), ct(n + 16), out(n + 16) {
    common::DeterministicRandom rng(n);
    rng.fill(key);
    rng.fill(nonce);
    rng.fill(pt);
    unsigned long long len = 0;
    // libsodium writes the ciphertext followed by its tag. All the open benchmarks read this ct,
    // so ours and OpenSSL's must accept what libsodium sealed.
    crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &len, pt.data(), n, nullptr, 0, nullptr,
                                              nonce.data(), key.data());
  }
};

// The implementation is forced before the timed loop, so choosing it is not part of the measured
// time.
void ours_seal(benchmark::State& st, AeadImpl impl, size_t n) {
  crypto::detail::force_aead_impl(impl);
  Buffers b(n);
  uint64_t counter = 0;
  for (auto _ : st) {
    // The nonce comes from a counter starting at 0 and changes with each iteration; b.nonce is not
    // used here, while the reference seals reuse it every time.
    benchmark::DoNotOptimize(crypto::aead_chacha20_seal(b.out, b.key, counter++, b.pt, {}));
    // Makes the compiler treat the output as read, so it cannot drop the writes to b.out.
    benchmark::ClobberMemory();
  }
  // Only plaintext counts as throughput: 1420 bytes per iteration, not the 1436 that include the
  // tag.
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

void ours_open(benchmark::State& st, AeadImpl impl, size_t n) {
  crypto::detail::force_aead_impl(impl);
  Buffers b(n);
  for (auto _ : st) {
    // The result goes to b.out and b.ct stays intact, so each iteration opens the same message.
    auto r = crypto::chacha20poly1305::open(b.key, b.nonce, {}, b.ct, b.out);
    if (!r.has_value()) st.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

void sodium_seal(benchmark::State& st, size_t n) {
  Buffers b(n);
  for (auto _ : st) {
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(b.out.data(), &len, b.pt.data(), n, nullptr, 0,
                                              nullptr, b.nonce.data(), b.key.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

void sodium_open(benchmark::State& st, size_t n) {
  Buffers b(n);
  for (auto _ : st) {
    unsigned long long len = 0;
    // The length passed includes the tag (80 for a 64-byte message), and 0 means the tag matched.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(b.out.data(), &len, nullptr, b.ct.data(),
                                                  b.ct.size(), nullptr, 0, b.nonce.data(),
                                                  b.key.data()) != 0)
      st.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

// One context reused across messages, re-keyed per message as a tunnel would.
void openssl_seal(benchmark::State& st, size_t n) {
  Buffers b(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Picks the cipher once, without a key. The calls in the loop pass a null cipher to keep it and
  // set only key and nonce.
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : st) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, b.key.data(), b.nonce.data());
    EVP_EncryptUpdate(ctx, b.out.data(), &len, b.pt.data(), int(n));
    // Adds no bytes for this cipher, but the tag can be fetched only after it has run.
    EVP_EncryptFinal_ex(ctx, b.out.data() + len, &len);
    // Puts the tag right after the n ciphertext bytes, the same layout libsodium produces.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, b.out.data() + n);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

void openssl_open(benchmark::State& st, size_t n) {
  Buffers b(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : st) {
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, b.key.data(), b.nonce.data());
    EVP_DecryptUpdate(ctx, b.out.data(), &len, b.ct.data(), int(n));
    // The update above got only the n ciphertext bytes; the tag has to be set before the final
    // call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, b.ct.data() + n);
    if (EVP_DecryptFinal_ex(ctx, b.out.data() + len, &len) != 1) st.SkipWithError("open failed");
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetBytesProcessed(int64_t(st.iterations() * n));
}

// Builds names such as "libsodium/seal/1420". The summary finds results by these strings, so
// registration and lookup must both go through here.
std::string name_of(const std::string& who, const char* op, size_t n) {
  return who + "/" + op + "/" + std::to_string(n);
}

}  // namespace

int main(int argc, char** argv) {
  crypto::ensure_sodium();
  const auto impls = crypto::detail::available_aead_impls();
  // Read before any benchmark runs, because ours_seal and ours_open force an implementation.
  const AeadImpl best = crypto::detail::active_aead_impl();
  for (size_t n : kSizes) {
    for (AeadImpl impl : impls) {
      const std::string who = std::string("ours_") + crypto::detail::aead_impl_name(impl);
      benchmark::RegisterBenchmark(name_of(who, "seal", n).c_str(), ours_seal, impl, n);
      benchmark::RegisterBenchmark(name_of(who, "open", n).c_str(), ours_open, impl, n);
    }
    benchmark::RegisterBenchmark(name_of("libsodium", "seal", n).c_str(), sodium_seal, n);
    benchmark::RegisterBenchmark(name_of("libsodium", "open", n).c_str(), sodium_open, n);
    benchmark::RegisterBenchmark(name_of("openssl", "seal", n).c_str(), openssl_seal, n);
    benchmark::RegisterBenchmark(name_of("openssl", "open", n).c_str(), openssl_open, n);
  }
  if (!bench::initialize(&argc, argv)) return 1;
  bench::RunSummary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string ours = std::string("ours_") + crypto::detail::aead_impl_name(best);
  bench::summary_printf("\nCPU time per operation, %s (the automatic choice) / reference; "
                        "below 1, ours is faster\n",
                        ours.c_str());
  bench::summary_printf("%-6s %6s %12s %12s %12s\n", "op", "bytes", "ours MB/s", "/libsodium",
                        "/openssl");
  for (size_t n : kSizes) {
    for (const char* op : {"seal", "open"}) {
      const std::string mine = name_of(ours, op, n);
      if (!reporter.ran(mine)) continue;  // filtered out
      // Seconds per operation; 1420 bytes in 1 microsecond prints as 1420.0 MB/s.
      const double cpu = reporter.get(mine, "cpu_s");
      // The same bytes each way, so the ratio of the times is that of the
      // operations.
      const auto against = [&](const char* who) {
        const std::string theirs = name_of(who, op, n);
        // For example, 0.5 microseconds against 1.0 prints 0.50. A reference that was filtered out
        // gets "not run" at the same width, which keeps the columns aligned.
        return reporter.ran(theirs) ? fmt::format("{:12.2f}", cpu / reporter.get(theirs, "cpu_s"))
                                    : fmt::format("{:>12}", "not run");
      };
      bench::summary_printf("%-6s %6zu %12.1f %s %s\n", op, n, double(n) / cpu / 1e6,
                            against("libsodium").c_str(), against("openssl").c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
