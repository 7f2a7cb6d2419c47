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
#include "oqs/mceliece460896/kernels.h"

namespace oqs::mceliece460896 {
namespace {

// The portable kernels and, where the CPU has it, the AVX2 build.
std::vector<const Kernels*> all_kernels() {
  std::vector<const Kernels*> k{&portable_kernels()};
  if (avx2_kernels() != nullptr) k.push_back(avx2_kernels());
  return k;
}

// The mask keeps the random word inside the field, as the table-free scalar and bitsliced forms
// both take reduced elements.
Gf random_gf(common::RandomSource& r) { return Gf(r.next_u32() & kGfMask); }

// Each of the 64 lanes holds an independent pair, with scalar copies in sa and sb. After one
// bitsliced operation, every lane must equal the scalar result for its own pair, which also shows
// that lanes do not leak into each other.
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
      // Agreement between the two inverses would not prove either right, so the scalar one is
      // multiplied back. Zero has no inverse and its product is 0, hence the separate expected
      // value.
      ASSERT_EQ(gf_mul(sa[l], gf_inv(sa[l])), sa[l] == 0 ? 0 : 1);
    }
  }
}

// Works from the highest coefficient down, with XOR as field addition. For f = {1, 1} and x = 2,
// acc goes 0, 1, then 2 ^ 1 = 3. The test i-- > 0 lets the unsigned index reach 0 without
// wrapping, and an empty f gives 0.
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
    // Coefficient i goes to lane i % 64 of vector i / 64, so coefficient 96 is lane 32 of
    // coeffs[1]. Lanes above the degree stay zero from the initialiser.
    for (size_t i = 0; i <= degree; ++i) vec_set_lane(coeffs[i / 64], unsigned(i % 64), f[i]);
    auto out = std::make_unique<GfVec[]>(kFftVecs);
    fft(out.get(), coeffs);
    for (size_t x = 0; x < kFieldSize; ++x) {
      // Position x holds the value at the point bitrev13(x): position 1, for instance, is the
      // evaluation at 4096.
      ASSERT_EQ(vec_lane(out[x / 64], x % 64), horner(f, bitrev13(Gf(x))))
          << "degree " << degree << " position " << x;
    }
  }
}

// Sum j, for j below 256, is the total over i of in[i] times bitrev13(i) to the power j. The
// points follow the same bit-reversed order as the forward transform.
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
    // Starts at the zeroth power, so position 0, whose point is 0, still adds its value to sum 0
    // and nothing to the later ones.
    Gf term = in[i];
    for (size_t j = 0; j < 256; ++j) {
      expect[j] ^= term;
      term = gf_mul(term, point);
    }
  }
  for (size_t j = 0; j < 256; ++j) ASSERT_EQ(vec_lane(sums[j / 64], j % 64), expect[j]) << j;
}

// Single arrays and interleaved columns, with repeated values and the ends of
// the allowed range.
TEST(McElieceSort, SortsEveryColumn) {
  common::DeterministicRandom r(4);
  struct Shape {
    size_t rows, cols;
  };
  const Shape shapes[] = {{1, 1}, {2, 1}, {4, 2}, {8, 1}, {64, 1}, {8192, 1}, {4096, 2},
                          {2048, 4}, {1024, 8}, {16, 512}, {2, 4096}, {32, 2}};
  for (const Shape& shape : shapes) {
    const size_t n = shape.rows * shape.cols;
    std::vector<int32_t> a(n), a_scratch(n);
    std::vector<uint64_t> b(n), b_scratch(n);
    for (size_t i = 0; i < n; ++i) {
      // The shift clears the top bit, so inputs are non-negative: below 2^31 here and below 2^63
      // for the 64-bit values.
      a[i] = int32_t(r.next_u32() >> 1);
      b[i] = r.next_u64() >> 1;
    }
    // Index 7 is written below, so the special values need at least 8 elements.
    if (n >= 8) {
      a[1] = a[0];
      a[2] = 0x7FFFFFFF;
      a[7] = 0;
      b[1] = b[0];
      b[2] = (uint64_t(1) << 63) - 1;
      b[7] = 0;
    }
    auto expect_a = a;
    auto expect_b = b;
    // Column s lives at indices i * cols + s: in a 4 x 2 array, column 1 is elements 1, 3, 5 and
    // 7. Gathering it, sorting it and scattering it back gives the expected array.
    for (size_t s = 0; s < shape.cols; ++s) {
      std::vector<int32_t> ca;
      std::vector<uint64_t> cb;
      for (size_t i = 0; i < shape.rows; ++i) {
        ca.push_back(a[i * shape.cols + s]);
        cb.push_back(b[i * shape.cols + s]);
      }
      std::sort(ca.data(), ca.data() + ca.size());
      std::sort(cb.data(), cb.data() + cb.size());
      for (size_t i = 0; i < shape.rows; ++i) {
        expect_a[i * shape.cols + s] = ca[i];
        expect_b[i * shape.cols + s] = cb[i];
      }
    }
    for (const Kernels* k : all_kernels()) {
      // The kernels sort in place, so each build gets its own copy of the input. The scratch
      // buffers are shared, so a later build must cope with whatever an earlier one left there.
      auto got_a = a;
      auto got_b = b;
      k->sort_int32(got_a.data(), shape.rows, shape.cols, a_scratch.data());
      k->sort_uint64(got_b.data(), shape.rows, shape.cols, b_scratch.data());
      EXPECT_EQ(got_a, expect_a) << k->name << " " << shape.rows << " x " << shape.cols;
      EXPECT_EQ(got_b, expect_b) << k->name << " " << shape.rows << " x " << shape.cols;
    }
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
      // A Fisher-Yates shuffle: position i swaps with one drawn from 0 to i, which keeps pi a
      // permutation.
      for (size_t i = kFieldSize - 1; i > 0; --i) std::swap(pi[i], pi[r.uniform(uint32_t(i + 1))]);
    }
    control_bits(cond.data(), pi.data(), *scratch, portable_kernels());

    for (bool inverse : {false, true}) {
      std::vector<BitVec> planes(kM);
      for (size_t x = 0; x < kFieldSize; ++x) {
        // Bit x of plane k is bit k of the number x. Position 5 therefore has its bit set in
        // planes 0 and 2. The ORs count on the planes starting at zero.
        for (int k = 0; k < kM; ++k) planes[k][x / 64] |= uint64_t((x >> k) & 1) << (x % 64);
      }
      benes_apply(planes, cond.data(), inverse);
      for (size_t i = 0; i < kFieldSize; ++i) {
        size_t got = 0;
        for (int k = 0; k < kM; ++k) got |= size_t((planes[k][i / 64] >> (i % 64)) & 1) << k;
        // If pi[0] is 5, the forward run leaves 5 at position 0 and the backward run leaves 0 at
        // position 5. Looking up pi[got] checks the inverse without building its table; got has kM
        // bits, so it stays within pi.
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
