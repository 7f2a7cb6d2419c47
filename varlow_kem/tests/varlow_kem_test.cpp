/*
 * Exercises key generation, encapsulation and decapsulation through the exported functions, then
 * unpacks generated keys to check their contents. The helpers expect OQS_SUCCESS and return the
 * filled buffers, so the tests themselves mostly compare bytes. The public key is recomputed with
 * the plain quadratic product, independently of the fast multiplication.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/random.h"
#include "oqs/oqs.h"
#include "schoolbook.h"
#include "varlow_kem/bit_pack.h"
#include "varlow_kem/varlow_cpa.h"
#include "varlow_kem/varlow_kem.h"

namespace varlow {
namespace {

struct KeyPair {
  std::vector<uint8_t> pk = std::vector<uint8_t>(kPublicKeyBytes);
  std::vector<uint8_t> sk = std::vector<uint8_t>(kSecretKeyBytes);
};

KeyPair make_key_pair() {
  KeyPair kp;
  EXPECT_EQ(OQS_KEM_saber_varlow_keypair(kp.pk.data(), kp.sk.data()), OQS_SUCCESS);
  return kp;
}

struct Encapsulated {
  std::vector<uint8_t> ct = std::vector<uint8_t>(kCiphertextBytes);
  std::vector<uint8_t> ss = std::vector<uint8_t>(kSharedSecretBytes);
};

Encapsulated encaps(const KeyPair& kp) {
  Encapsulated e;
  EXPECT_EQ(OQS_KEM_saber_varlow_encaps(e.ct.data(), e.ss.data(), kp.pk.data()), OQS_SUCCESS);
  return e;
}

std::vector<uint8_t> decaps(const std::vector<uint8_t>& ct, const KeyPair& kp) {
  std::vector<uint8_t> ss(kSharedSecretBytes);
  EXPECT_EQ(OQS_KEM_saber_varlow_decaps(ss.data(), ct.data(), kp.sk.data()), OQS_SUCCESS);
  return ss;
}

TEST(VarlowKem, RoundTripAgreesOnTheKey) {
  const KeyPair kp = make_key_pair();
  const Encapsulated e = encaps(kp);
  EXPECT_EQ(decaps(e.ct, kp), e.ss);

  // Encapsulating twice to one public key must give a new ciphertext and a new secret, so the
  // operation has to draw fresh randomness.
  const Encapsulated e2 = encaps(kp);
  EXPECT_NE(e2.ct, e.ct);
  EXPECT_NE(e2.ss, e.ss);

  // The top bit of a c_m coefficient carries that message bit: flipping it
  // gives another key, and no error.
  auto damaged = e.ct;
  // Byte 864 is the first after the packed vector, so this bit belongs to coefficient 0 of c_m.
  damaged[864] ^= 0x04;
  EXPECT_NE(decaps(damaged, kp), e.ss);
}

TEST(VarlowKem, TwoKeyPairsDiffer) {
  const KeyPair a = make_key_pair(), b = make_key_pair();
  EXPECT_NE(a.pk, b.pk);
  EXPECT_NE(a.sk, b.sk);
  EXPECT_NE(decaps(encaps(a).ct, b), encaps(a).ss);
}

TEST(VarlowKem, RandomCiphertextDecapsulatesWithoutError) {
  const KeyPair kp = make_key_pair();
  std::vector<uint8_t> ct(kCiphertextBytes);
  // The fixed seed repeats the same ciphertext in each run. Decapsulating it twice must give the
  // same key, so the result may depend only on the ciphertext and the secret key.
  common::DeterministicRandom(0x5ABE).fill(ct);
  const auto ss = decaps(ct, kp);  // checks OQS_SUCCESS
  EXPECT_EQ(ss.size(), 32u);
  EXPECT_EQ(decaps(ct, kp), ss);
}

TEST(VarlowKem, PublicKeyIsRecomputedFromSecretAndSeedA) {
  const KeyPair kp = make_key_pair();
  auto scratch = std::make_unique<Scratch>();
  varlow_gen_matrix(std::span<const uint8_t, kSeedBytes>(kp.pk.data() + kVectorPBytes, kSeedBytes),
                    *scratch);
  PolyVec s;
  for (unsigned j = 0; j < kRank; ++j) {
    unpack_bits(std::span<const uint8_t>(kp.sk).subspan(j * kPolyQBytes, kPolyQBytes), kQBits,
                s[j]);
  }
  std::vector<uint8_t> packed(kVectorPBytes);
  for (unsigned i = 0; i < kRank; ++i) {
    Poly b{};
    for (unsigned j = 0; j < kRank; ++j) {
      // The index order a[j][i] is the transposed matrix, as key generation uses it.
      const Poly t = testing::schoolbook_negacyclic(scratch->a[j][i], s[j], 8192);
      for (unsigned c = 0; c < kN; ++c) b[c] = uint16_t((b[c] + t[c]) % 8192);
    }
    // Adding 8 before dropping four bits rounds to the nearest multiple of 16: 23 becomes 1 and 24
    // becomes 2.
    for (auto& c : b) c = uint16_t(((c + 8) % 8192) >> 4);
    pack_bits(b, 9, std::span<uint8_t>(packed).subspan(i * kPolyPBytes, kPolyPBytes));
  }
  EXPECT_EQ(packed, std::vector<uint8_t>(kp.pk.begin(), kp.pk.begin() + kVectorPBytes));
}

TEST(VarlowKem, PackedSecretCoefficientsAreSmall) {
  const KeyPair kp = make_key_pair();
  std::array<uint16_t, kRank * kN> s;
  // One call can read all the polynomials because each packs to a whole 416 bytes, leaving no gap
  // between them.
  unpack_bits(kp.sk, 13, s);
  for (size_t i = 0; i < s.size(); ++i) {
    // Negative coefficients are stored modulo 8192, so 8188 to 8191 stand for -4 to -1.
    EXPECT_TRUE(s[i] <= 4 || s[i] >= 8188) << "coefficient " << i << " = " << s[i];
  }
}

}  // namespace
}  // namespace varlow
