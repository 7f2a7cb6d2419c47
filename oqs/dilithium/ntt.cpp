#include "oqs/dilithium/ntt.h"

#include "oqs/core/bit_reverse.h"

namespace oqs::dilithium {
namespace {

constexpr int64_t kMont = (int64_t(1) << 32) % kQ;  // 2^32 mod q
constexpr int32_t kRoot = 1753;  // Dilithium's primitive 512th root of unity mod q

// r^BitRev8(i) * 2^32 mod q, as the representative in (-q/2, q/2].
constexpr std::array<int32_t, kN> kZetas = [] {
  std::array<int32_t, kN> z{};
  for (unsigned i = 0; i < kN; ++i) {
    int64_t v = 1;
    for (unsigned e = 0; e < bit_reverse(i, 8); ++e) v = v * kRoot % kQ;
    v = v * kMont % kQ;
    z[i] = int32_t(v > kQ / 2 ? v - kQ : v);
  }
  return z;
}();

// 2^64 / 256 mod q: undoes the transform's factor 256 and leaves a factor 2^32
// after one Montgomery reduction. (q + 1) / 2 is the inverse of 2.
constexpr int32_t kInvNttScale = [] {
  int64_t v = kMont * kMont % kQ;
  for (unsigned i = 0; i < 8; ++i) v = v * ((kQ + 1) / 2) % kQ;
  return int32_t(v);
}();
static_assert(kInvNttScale == 41978);

}  // namespace

void ntt(Poly& a) {
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = kZetas[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void inv_ntt_to_mont(Poly& a) {
  unsigned k = kN;
  for (unsigned len = 1; len < kN; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = -kZetas[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];  // grows to at most 256 q < 2^31 on coefficient 0
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int32_t& c : a) c = montgomery_reduce(int64_t(kInvNttScale) * c);
}

void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b) {
  for (unsigned i = 0; i < kN; ++i) r[i] = montgomery_reduce(int64_t(a[i]) * b[i]);
}

void pointwise_accumulate(Poly& r, const Poly& a, const Poly& b) {
  for (unsigned i = 0; i < kN; ++i) r[i] += montgomery_reduce(int64_t(a[i]) * b[i]);
}

}  // namespace oqs::dilithium
