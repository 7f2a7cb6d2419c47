#include <gtest/gtest.h>

#include <memory>

#include "common/random.h"
#include "schoolbook.h"
#include "varlow_kem/poly_mul.h"

namespace varlow {
namespace {

using Poly = std::array<uint16_t, kN>;

Poly toom(const Poly& a, const Poly& b, uint16_t modulus) {
  auto scratch = std::make_unique<MulScratch>();
  Poly out{};
  varlow_poly_mul(a, b, out, modulus, *scratch);
  return out;
}

TEST(VarlowPolyMul, EqualsSchoolbookNegacyclicProduct) {
  common::DeterministicRandom rng(0x7001);
  for (uint16_t modulus : {uint16_t(8192), uint16_t(512)}) {
    for (int trial = 0; trial < 12; ++trial) {
      Poly a{}, b{};
      for (auto& c : a) c = uint16_t(rng.next_u32());  // any 16 bits: only a mod m counts
      for (auto& c : b) {
        // Alternate full-range operands with small signed ones (the secrets).
        c = trial % 2 ? uint16_t(rng.uniform(modulus)) : uint16_t(rng.uniform(9) - 4);
      }
      EXPECT_EQ(toom(a, b, modulus), testing::schoolbook_negacyclic(a, b, modulus))
          << "modulus " << modulus << ", trial " << trial;
    }
    // The largest values everywhere, where the interpolation's lost top bits would show.
    Poly max{};
    max.fill(uint16_t(modulus - 1));
    EXPECT_EQ(toom(max, max, modulus), testing::schoolbook_negacyclic(max, max, modulus));
  }
}

}  // namespace
}  // namespace varlow
