// The building blocks of our Classic McEliece against direct computations:
// the transform against evaluation point by point, the sorting network
// against std::sort, and control bits against the permutation they encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <vector>

#include "common/random.h"
#include "oqs/mceliece460896/benes.h"
#include "oqs/mceliece460896/control_bits.h"
#include "oqs/mceliece460896/fft.h"
#include "oqs/mceliece460896/sort.h"

namespace oqs::mceliece460896 {
namespace {

Gf random_gf(common::RandomSource& r) { return Gf(r.next_u32() & kGfMask); }

TEST(McElieceGf, InverseAndProductsAgreeWithTheBitslicedForm) {
  common::DeterministicRandom r(1);
  for (int round = 0; round < 8; ++round) {
    GfVec a{}, b{};
    Gf sa[64], sb[64];
    for (unsigned l = 0; l < 64; ++l) {
      sa[l] = random_gf(r);
      sb[l] = random_gf(r);
      vec_set_lane(a, l, sa[l]);
      vec_set_lane(b, l, sb[l]);
    }
    GfVec prod, inv, sq;
    vec_mul(prod, a, b);
    vec_inv(inv, a);
    vec_sq(sq, a);
    for (unsigned l = 0; l < 64; ++l) {
      ASSERT_EQ(vec_lane(prod, l), gf_mul(sa[l], sb[l]));
      ASSERT_EQ(vec_lane(sq, l), gf_mul(sa[l], sa[l]));
      ASSERT_EQ(vec_lane(inv, l), gf_inv(sa[l]));
      ASSERT_EQ(gf_mul(sa[l], gf_inv(sa[l])), sa[l] == 0 ? 0 : 1);
    }
  }
}

Gf horner(const std::vector<Gf>& f, Gf x) {
  Gf acc = 0;
  for (size_t i = f.size(); i-- > 0;) acc = Gf(gf_mul(acc, x) ^ f[i]);
  return acc;
}

// Degree 127 (every coefficient used), the Goppa-like monic degree 96, and a
// constant.
TEST(McElieceFft, EvaluatesAtEveryFieldElementInBitReversedOrder) {
  common::DeterministicRandom r(2);
  for (size_t degree : {127u, 96u, 0u}) {
    std::vector<Gf> f(degree + 1);
    for (Gf& c : f) c = random_gf(r);
    GfVec coeffs[2] = {};
    for (size_t i = 0; i <= degree; ++i) vec_set_lane(coeffs[i / 64], unsigned(i % 64), f[i]);
    auto out = std::make_unique<GfVec[]>(kFftVecs);
    fft(out.get(), coeffs);
    for (size_t x = 0; x < kFieldSize; ++x) {
      ASSERT_EQ(vec_lane(out[x / 64], x % 64), horner(f, bitrev13(Gf(x))))
          << "degree " << degree << " position " << x;
    }
  }
}

TEST(McElieceFft, TransposeSumsPowersOfEveryFieldElement) {
  common::DeterministicRandom r(3);
  std::vector<Gf> in(kFieldSize);
  for (Gf& v : in) v = random_gf(r);
  auto x = std::make_unique<GfVec[]>(kFftVecs);
  for (size_t i = 0; i < kFieldSize; ++i) vec_set_lane(x[i / 64], i % 64, in[i]);
  GfVec sums[4];
  fft_transposed(sums, x.get());

  std::array<Gf, 256> expect{};
  for (size_t i = 0; i < kFieldSize; ++i) {
    const Gf point = bitrev13(Gf(i));
    Gf term = in[i];
    for (size_t j = 0; j < 256; ++j) {
      expect[j] ^= term;
      term = gf_mul(term, point);
    }
  }
  for (size_t j = 0; j < 256; ++j) ASSERT_EQ(vec_lane(sums[j / 64], j % 64), expect[j]) << j;
}

TEST(McElieceSort, SortsEveryPowerOfTwoLength) {
  common::DeterministicRandom r(4);
  for (size_t n = 1; n <= kFieldSize; n *= 2) {
    std::vector<int32_t> a(n);
    std::vector<uint64_t> b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = int32_t(r.next_u32() >> 1);
      b[i] = r.next_u64() >> 1;
    }
    if (n >= 4) {  // equal values and the extremes of the allowed range
      a[1] = a[0];
      a[2] = 0x7FFFFFFF;
      a[3] = 0;
      b[1] = b[0];
      b[2] = (uint64_t(1) << 63) - 1;
      b[3] = 0;
    }
    auto sa = a;
    auto sb = b;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    sort_int32(a.data(), n);
    sort_uint64(b.data(), n);
    EXPECT_EQ(a, sa) << n;
    EXPECT_EQ(b, sb) << n;
  }
}

// Running the network on the positions' own numbers (13 bit planes) must give
// pi forward and pi^-1 backward.
TEST(McElieceBenes, ControlBitsRealiseThePermutation) {
  common::DeterministicRandom r(5);
  auto scratch = std::make_unique<ControlBitsScratch>();
  std::vector<uint8_t> cond(kControlBytes);
  for (int round = 0; round < 3; ++round) {
    std::vector<int16_t> pi(kFieldSize);
    std::iota(pi.begin(), pi.end(), 0);
    if (round > 0) {  // round 0: the identity
      for (size_t i = kFieldSize - 1; i > 0; --i) std::swap(pi[i], pi[r.uniform(uint32_t(i + 1))]);
    }
    control_bits(cond.data(), pi.data(), *scratch);

    for (bool inverse : {false, true}) {
      std::vector<BitVec> planes(kM);
      for (size_t x = 0; x < kFieldSize; ++x) {
        for (int k = 0; k < kM; ++k) planes[k][x / 64] |= uint64_t((x >> k) & 1) << (x % 64);
      }
      benes_apply(planes, cond.data(), inverse);
      for (size_t i = 0; i < kFieldSize; ++i) {
        size_t got = 0;
        for (int k = 0; k < kM; ++k) got |= size_t((planes[k][i / 64] >> (i % 64)) & 1) << k;
        if (inverse) {
          ASSERT_EQ(size_t(pi[got]), i) << "round " << round;
        } else {
          ASSERT_EQ(got, size_t(pi[i])) << "round " << round;
        }
      }
    }
  }
}

}  // namespace
}  // namespace oqs::mceliece460896
