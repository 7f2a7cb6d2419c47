// Classic McEliece 460896, ours against the reference, timed with
// std::chrono: the same comparison as mceliece_benchmark for builds without
// Google Benchmark (the armhf build, run under qemu-arm). Not run by ctest.
//   mceliece_timing [key pairs]   (default 3; each side walks the same seeds)
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/random.h"
#include "oqs/mceliece460896.h"
#include "oqs/mceliece460896/key_generator.h"
#include "oqs/testing/mceliece460896_reference.h"

namespace {

namespace mc = oqs::mceliece460896;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Milliseconds per call, the best of three rounds of `count` calls.
double time_ms(int count, const std::function<void(int)>& op) {
  // Larger than any time a round can take, so the first round always replaces it.
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    // Each round passes 0 to count - 1 again. An operation that derives its seed from the index
    // repeats the same work in every round, which makes the rounds comparable and the minimum
    // meaningful.
    for (int i = 0; i < count; ++i) op(i);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / count;
    if (ms < best) best = ms;
  }
  return best;
}

// A ratio below 1 means ours is faster: 50 ms against 200 ms prints 0.250.
void row(const char* label, double ours, double reference) {
  std::printf("%-22s ours %9.3f ms / reference %10.3f ms = %.3f\n", label, ours, reference,
              ours / reference);
}

constexpr int kMaxPairs = 1000;
constexpr const char* kUsage =
    "usage: mceliece_timing [KEY_PAIRS]\n"
    "  KEY_PAIRS  key pairs per round and side, a whole number from 1 to 1000 (default 3)\n";

// The number of key pairs the argument names: digits only, 1 to kMaxPairs.
std::optional<int> parse_pairs(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" parses as 12 but stops before the end, and a number too large for int sets the error;
  // both are refused. Empty text also sets the error, and since that is tested first, front() is
  // never called on an empty view.
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
      value < 1 || value > kMaxPairs) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // No argument means 3 pairs. More than one argument yields nullopt, just as an unreadable one
  // does, and ends in the usage text with exit status 2.
  const std::optional<int> parsed = argc == 1 ? std::optional<int>(3)
                                    : argc == 2 ? parse_pairs(argv[1])
                                                : std::nullopt;
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const int pairs = *parsed;
  // All the timed steps share these buffers, so their order matters: key generation leaves the
  // pair that encapsulation reads, and encapsulation leaves the ciphertext that decapsulation
  // reads.
  Bytes pk(mc::kPublicKeyBytes), sk(mc::kSecretKeyBytes), ct(mc::kCiphertextBytes);
  Bytes ss(mc::kSharedSecretBytes);

  auto ours_pair = [&](const mc::Kernels& k) {
    // The returned lambda outlives this call, so it keeps a pointer to the kernels, which must
    // themselves live until the timing is done.
    return [&, kp = &k](int i) {
      // Index 0 becomes seed 1, as in the reference's lambda below; with 3 pairs both sides walk
      // seeds 1, 2 and 3.
      common::DeterministicRandom r(uint64_t(i) + 1);
      uint8_t seed[mc::kSeedBytes];
      r.fill(seed);
      mc::generate_key_pair(pk.data(), sk.data(), seed, *kp);
    };
  };
  const double ref_keypair = time_ms(pairs, [&](int i) {
    common::DeterministicRandom r(uint64_t(i) + 1);
    mc::reference::keypair(pk.data(), sk.data(), r);
  });
  const double our_keypair = time_ms(pairs, ours_pair(mc::fastest_kernels()));
  const double portable_keypair = time_ms(pairs, ours_pair(mc::portable_kernels()));

  // Both encapsulation timings draw from this one generator, so ours continues where the reference
  // stopped.
  common::DeterministicRandom r(99);
  const double ref_encaps = time_ms(20, [&](int) {
    mc::reference::encaps(ct.data(), ss.data(), pk.data(), r);
  });
  const double our_encaps = time_ms(20, [&](int) {
    mc::encaps(std::span<uint8_t, mc::kCiphertextBytes>(ct),
               std::span<uint8_t, mc::kSharedSecretBytes>(ss),
               std::span<const uint8_t, mc::kPublicKeyBytes>(pk), r);
  });
  // Only 3 calls a round against 20 for ours. time_ms divides by the count, so the two figures
  // still compare per call.
  const double ref_decaps = time_ms(3, [&](int) {
    mc::reference::decaps(ss.data(), ct.data(), sk.data());
  });
  const double our_decaps = time_ms(20, [&](int) {
    mc::decaps(std::span<uint8_t, mc::kSharedSecretBytes>(ss),
               std::span<const uint8_t, mc::kCiphertextBytes>(ct),
               std::span<const uint8_t, mc::kSecretKeyBytes>(sk));
  });

  std::printf("Classic McEliece 460896, time per operation, ours / reference (below 1: ours is "
              "faster):\n");
  row("key pair", our_keypair, ref_keypair);
  // When the fastest kernels are the portable ones, this row would only repeat the one above, so
  // it is left out. Comparing addresses shows whether they are the same object.
  if (&mc::fastest_kernels() != &mc::portable_kernels()) {
    row("key pair (portable)", portable_keypair, ref_keypair);
  }
  row("encapsulation", our_encaps, ref_encaps);
  row("decapsulation", our_decaps, ref_decaps);
  return 0;
}
