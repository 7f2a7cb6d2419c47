#include "oqs/kyber768/ntt.h"

#include "oqs/core/bit_reverse.h"

namespace oqs::kyber768 {
namespace {

constexpr int32_t pow_mod_q(int32_t base, unsigned e) {
  int64_t r = 1;
  for (unsigned k = 0; k < e; ++k) r = r * base % kQ;
  return int32_t(r);
}

// x * R mod q as the representative in (-q/2, q/2].
constexpr int16_t montgomery_centred(int32_t x) {
  int32_t m = int32_t(int64_t(x) * 65536 % kQ);
  if (m > kQ / 2) m -= kQ;
  return int16_t(m);
}

constexpr int32_t kZeta = 17;  // the primitive 256th root of unity of FIPS 203

// zeta^BitRev7(i), in Montgomery form.
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    z[i] = montgomery_centred(pow_mod_q(kZeta, bit_reverse(i, 7)));
  }
  return z;
}();

// zeta^(2 BitRev7(i) + 1): the base-case moduli x^2 - gamma_i, in Montgomery form.
constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) {
    g[i] = montgomery_centred(pow_mod_q(kZeta, 2 * bit_reverse(i, 7) + 1));
  }
  return g;
}();

constexpr int16_t kRSquared = int16_t(int64_t(65536) * 65536 % kQ);  // R^2 mod q
// R^2 / 128 mod q: undoes the transform's factor 128 and the Montgomery factor.
constexpr int16_t kInvNttScale = int16_t(int64_t(kRSquared) * 3303 % kQ);
static_assert(128 * 3303 % kQ == 1);

}  // namespace

void ntt(Poly& f) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = int16_t(f[j] - t);
        f[j] = int16_t(f[j] + t);
      }
    }
  }
  for (int16_t& c : f) c = barrett_reduce(c);
}

void inv_ntt(Poly& f) {
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const int16_t t = f[j];
        f[j] = barrett_reduce(int16_t(t + f[j + len]));
        f[j + len] = fqmul(zeta, int16_t(f[j + len] - t));
      }
    }
  }
  for (int16_t& c : f) c = fqmul(c, kInvNttScale);
}

void multiply_accumulate(const PolyVec& a, const PolyVec& b, Poly& r) {
  // Each pair (2i, 2i+1) is a product modulo x^2 - gamma_i. The sums stay in
  // 32 bits: three terms of at most 2 q^2 each, below q * 2^15.
  for (unsigned i = 0; i < kN / 2; ++i) {
    const int32_t gamma = kGammas[i];
    int32_t c0 = 0, c1 = 0;
    for (unsigned j = 0; j < kK; ++j) {
      const int32_t a0 = a[j][2 * i], a1 = a[j][2 * i + 1];
      const int32_t b0 = b[j][2 * i], b1 = b[j][2 * i + 1];
      c0 += a0 * b0 + int32_t(fqmul(int16_t(a1), int16_t(b1))) * gamma;
      c1 += a0 * b1 + a1 * b0;
    }
    r[2 * i] = montgomery_reduce(c0);
    r[2 * i + 1] = montgomery_reduce(c1);
  }
}

void to_montgomery(Poly& f) {
  for (int16_t& c : f) c = fqmul(c, kRSquared);
}

}  // namespace oqs::kyber768
