// Our Classic McEliece 460896 gives byte for byte what the reference
// implementation (PQClean's portable code in the same framing) gives for the
// same random bytes: key pairs, encapsulations, and decapsulations of valid,
// damaged, random and wrong-weight ciphertexts.
#include <gtest/gtest.h>

#include <vector>

#include "common/random.h"
#include "oqs/mceliece460896.h"
#include "oqs/mceliece460896/encoder.h"
#include "oqs/mceliece460896/key_generator.h"
#include "oqs/testing/mceliece460896_reference.h"
#include "varlow_kem/keccak.h"

namespace oqs::mceliece460896 {
namespace {

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  Bytes pk = Bytes(kPublicKeyBytes);
  Bytes sk = Bytes(kSecretKeyBytes);
};

KeyPair ours_keypair(uint64_t seed) {
  KeyPair k;
  common::DeterministicRandom r(seed);
  keypair(std::span<uint8_t, kPublicKeyBytes>(k.pk), std::span<uint8_t, kSecretKeyBytes>(k.sk), r);
  return k;
}

// Key generation with a chosen build of its kernels, from the seed keypair()
// would draw.
KeyPair ours_keypair(uint64_t seed, const Kernels& kernels) {
  KeyPair k;
  common::DeterministicRandom r(seed);
  uint8_t bytes[kSeedBytes];
  r.fill(bytes);
  generate_key_pair(k.pk.data(), k.sk.data(), bytes, kernels);
  return k;
}

KeyPair reference_keypair(uint64_t seed) {
  KeyPair k;
  common::DeterministicRandom r(seed);
  reference::keypair(k.pk.data(), k.sk.data(), r);
  return k;
}

Bytes ours_decaps(const Bytes& ct, const Bytes& sk) {
  Bytes ss(kSharedSecretBytes);
  decaps(std::span<uint8_t, kSharedSecretBytes>(ss), std::span<const uint8_t, kCiphertextBytes>(ct),
         std::span<const uint8_t, kSecretKeyBytes>(sk));
  return ss;
}

Bytes reference_decaps(const Bytes& ct, const Bytes& sk) {
  Bytes ss(kSharedSecretBytes);
  reference::decaps(ss.data(), ct.data(), sk.data());
  return ss;
}

// A ciphertext for an error vector of the given weight: C0 = H e and a
// matching C1, so only the weight is wrong.
Bytes ciphertext_with_weight(const Bytes& pk, size_t weight, uint64_t seed) {
  common::DeterministicRandom r(seed);
  Bytes e(kN / 8);
  for (size_t set = 0; set < weight;) {
    const uint32_t i = r.uniform(uint32_t(kN));
    if (e[i / 8] >> (i % 8) & 1) continue;
    e[i / 8] |= uint8_t(1u << (i % 8));
    ++set;
  }
  Bytes ct(kCiphertextBytes);
  syndrome(ct.data(), pk.data(), e.data());
  varlow::KeccakSponge h = varlow::KeccakSponge::shake256();
  const uint8_t two = 2;
  h.absorb(std::span<const uint8_t>(&two, 1));
  h.absorb(e);
  h.squeeze(std::span<uint8_t>(ct).subspan(156));
  return ct;
}

class McElieceMatchesReference : public ::testing::TestWithParam<int> {};

TEST_P(McElieceMatchesReference, KeysCiphertextsAndSharedSecrets) {
  const uint64_t seed = uint64_t(GetParam());
  const KeyPair ours = ours_keypair(seed);
  const KeyPair ref = reference_keypair(seed);
  ASSERT_TRUE(ours.pk == ref.pk) << "public keys differ";
  ASSERT_TRUE(ours.sk == ref.sk) << "secret keys differ";
  // keypair() used the fastest kernels; the others must agree too.
  for (const Kernels* k : {&portable_kernels(), avx2_kernels()}) {
    if (k == nullptr || k == &fastest_kernels()) continue;
    const KeyPair other = ours_keypair(seed, *k);
    ASSERT_TRUE(other.pk == ref.pk && other.sk == ref.sk) << k->name << " kernels differ";
  }

  Bytes ct(kCiphertextBytes), ss(kSharedSecretBytes);
  Bytes ref_ct(kCiphertextBytes), ref_ss(kSharedSecretBytes);
  common::DeterministicRandom r1(seed ^ 0xE1), r2(seed ^ 0xE1);
  encaps(std::span<uint8_t, kCiphertextBytes>(ct), std::span<uint8_t, kSharedSecretBytes>(ss),
         std::span<const uint8_t, kPublicKeyBytes>(ours.pk), r1);
  reference::encaps(ref_ct.data(), ref_ss.data(), ref.pk.data(), r2);
  ASSERT_EQ(ct, ref_ct);
  ASSERT_EQ(ss, ref_ss);
  EXPECT_EQ(ours_decaps(ct, ours.sk), ss);

  struct Case {
    const char* name;
    Bytes ct;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", ct});
  for (size_t bit : {size_t(0), size_t(8 * 77 + 5), size_t(1247)}) {
    Bytes bad = ct;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    cases.push_back({"syndrome bit flipped", bad});
  }
  for (size_t bit : {size_t(1248), size_t(8 * 187 + 7)}) {
    Bytes bad = ct;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    cases.push_back({"confirmation bit flipped", bad});
  }
  common::DeterministicRandom noise(seed ^ 0x5A);
  for (int i = 0; i < 2; ++i) {
    Bytes random_ct(kCiphertextBytes);
    noise.fill(random_ct);
    cases.push_back({"random", random_ct});
  }
  cases.push_back({"all zero", Bytes(kCiphertextBytes)});
  for (size_t weight : {size_t(95), size_t(97), size_t(0)}) {
    cases.push_back({"wrong weight", ciphertext_with_weight(ours.pk, weight, seed + weight)});
  }
  cases.push_back({"weight 96 built here", ciphertext_with_weight(ours.pk, 96, seed)});

  for (const Case& c : cases) {
    const Bytes got = ours_decaps(c.ct, ours.sk);
    EXPECT_EQ(got, reference_decaps(c.ct, ref.sk)) << c.name;
    if (c.ct != ct) {
      EXPECT_NE(got, ss) << c.name;
    }
  }
}

// Every seed discards expansions whose matrix is not systematic; seed 4's
// first expansion also repeats one of the 8192 support values.
INSTANTIATE_TEST_SUITE_P(Seeds, McElieceMatchesReference, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace oqs::mceliece460896
