/*
 * Exercises the Kyber768 KEM through its two ciphertext compressions, with PQClean's ML-KEM-768 as
 * the judge for the standard one. Small helpers wrap the span-based calls so that tests pass whole
 * key pairs and byte vectors: a key pair goes into encapsulate, whose ciphertext and secret are
 * then compared with what decapsulate returns. Wrong lengths and malformed public keys must come
 * back as errors, while a damaged ciphertext of the right length must yield a different key
 * without an error.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/random.h"
#include "oqs/kyber768.h"
#include "oqs/oqs.h"
#include "oqs/tests/pqclean_mlkem768.h"
#include "varlow_kem/keccak.h"

namespace oqs::kyber768 {
namespace {

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  Bytes pk = Bytes(kPublicKeyBytes);
  Bytes sk = Bytes(kSecretKeyBytes);
};

// The seed fixes both halves of the coins, so equal seeds give equal key pairs and a failure can
// be repeated.
KeyPair derand_key_pair(uint64_t seed) {
  Bytes seeds(2 * kSeedBytes);
  common::DeterministicRandom(seed).fill(seeds);
  KeyPair kp;
  keypair_derand(std::span<uint8_t, kPublicKeyBytes>(kp.pk.data(), kPublicKeyBytes),
                 std::span<uint8_t, kSecretKeyBytes>(kp.sk.data(), kSecretKeyBytes),
                 std::span<const uint8_t, 2 * kSeedBytes>(seeds.data(), seeds.size()));
  return kp;
}

struct Encapsulated {
  Bytes ct;
  Bytes ss = Bytes(kSharedSecretBytes);
};

// Uses fresh randomness on each call, even for a key pair derived from a seed. EXPECT_TRUE rather
// than ASSERT_TRUE, because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one.
Encapsulated encapsulate(Compression c, const KeyPair& kp) {
  Encapsulated e{Bytes(c.ciphertext_bytes())};
  EXPECT_TRUE(encaps(c, e.ct, std::span<uint8_t, 32>(e.ss.data(), 32),
                     std::span<const uint8_t, kPublicKeyBytes>(kp.pk.data(), kPublicKeyBytes))
                  .has_value());
  return e;
}

Bytes decapsulate(Compression c, const Bytes& ct, const KeyPair& kp) {
  Bytes ss(kSharedSecretBytes);
  EXPECT_TRUE(decaps(c, std::span<uint8_t, 32>(ss.data(), 32), ct,
                     std::span<const uint8_t, kSecretKeyBytes>(kp.sk.data(), kSecretKeyBytes))
                  .has_value());
  return ss;
}

const Compression kBoth[] = {kCompression9_3, kCompression10_4};

TEST(Kyber768, BothCompressionsRoundTripOnOneKeyPair) {
  KeyPair kp;
  keypair(std::span<uint8_t, kPublicKeyBytes>(kp.pk.data(), kPublicKeyBytes),
          std::span<uint8_t, kSecretKeyBytes>(kp.sk.data(), kSecretKeyBytes));
  for (Compression c : kBoth) {
    const Encapsulated e = encapsulate(c, kp);
    // Ciphertext size is 3 * 256 coefficients of du bits plus 256 of dv bits: 864 + 96 = 960 bytes
    // for 9/3, and 960 + 128 = 1088 for 10/4.
    EXPECT_EQ(e.ct.size(), c.du == 9 ? 960u : 1088u);
    EXPECT_EQ(decapsulate(c, e.ct, kp), e.ss) << int(c.du);
    // A second encapsulation to the same key must not repeat the secret.
    EXPECT_NE(encapsulate(c, kp).ss, e.ss);
  }
}

// A damaged ciphertext (in u and in v) decapsulates to J(z || c) =
// SHAKE-256(z || c): another key, the same each time, never an error.
TEST(Kyber768, TamperedCiphertextGivesTheRejectionKey) {
  const KeyPair kp = derand_key_pair(1);
  for (Compression c : kBoth) {
    const Encapsulated e = encapsulate(c, kp);
    // u comes first in the ciphertext and v last, so byte 5 damages u and the final byte damages
    // v.
    for (size_t at : {size_t(5), e.ct.size() - 1}) {
      Bytes bad = e.ct;
      bad[at] ^= 0x01;
      // z is the last 32 bytes of the secret key, and the hash covers the damaged ciphertext, not
      // the original one.
      Bytes z_c(kp.sk.end() - 32, kp.sk.end());
      z_c.insert(z_c.end(), bad.begin(), bad.end());
      Bytes expect(32);
      varlow::varlow_shake256(expect, z_c);
      const Bytes got = decapsulate(c, bad, kp);
      EXPECT_NE(got, e.ss);
      EXPECT_EQ(got, expect) << "du " << int(c.du) << ", byte " << at;
    }
  }
}

TEST(Kyber768, MatchesPqcleanMlKem768WithTheStandardCompression) {
  for (uint64_t seed : {11u, 12u, 13u}) {
    Bytes coins(3 * kSeedBytes);  // d || z || m
    common::DeterministicRandom(seed).fill(coins);

    KeyPair ours;
    // Key generation takes the first 64 bytes of the coins, d || z; encapsulation below takes m
    // from offset 64. Both libraries must read the same split for the outputs to match.
    keypair_derand(std::span<uint8_t, kPublicKeyBytes>(ours.pk.data(), kPublicKeyBytes),
                   std::span<uint8_t, kSecretKeyBytes>(ours.sk.data(), kSecretKeyBytes),
                   std::span<const uint8_t, 64>(coins.data(), 64));
    KeyPair theirs;
    ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(theirs.pk.data(), theirs.sk.data(),
                                                               coins.data()),
              0);
    EXPECT_EQ(ours.pk, theirs.pk);
    EXPECT_EQ(ours.sk, theirs.sk);

    Bytes ct(kCiphertextBytes10_4), ss(32), their_ct(kCiphertextBytes10_4), their_ss(32);
    ASSERT_TRUE(encaps_derand(kCompression10_4, ct, std::span<uint8_t, 32>(ss.data(), 32),
                              std::span<const uint8_t, kPublicKeyBytes>(ours.pk.data(),
                                                                        kPublicKeyBytes),
                              std::span<const uint8_t, 32>(coins.data() + 64, 32))
                    .has_value());
    ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(their_ct.data(), their_ss.data(),
                                                           theirs.pk.data(), coins.data() + 64),
              0);
    EXPECT_EQ(ct, their_ct);
    EXPECT_EQ(ss, their_ss);

    // Implicit rejection agrees too.
    ct[100] ^= 0x20;
    Bytes their_reject(32);
    ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(their_reject.data(), ct.data(),
                                                    theirs.sk.data()),
              0);
    EXPECT_EQ(decapsulate(kCompression10_4, ct, ours), their_reject);
  }
}

TEST(Kyber768, RefusesBadPublicKeysAndBufferLengths) {
  KeyPair kp = derand_key_pair(2);
  Bytes ct(kCiphertextBytes9_3), ss(32);
  // Captures kp by reference, so the damage done to kp.pk further down reaches later calls of enc.
  auto enc = [&](Compression c, Bytes& out) {
    return encaps(c, out, std::span<uint8_t, 32>(ss.data(), 32),
                  std::span<const uint8_t, kPublicKeyBytes>(kp.pk.data(), kPublicKeyBytes));
  };
  EXPECT_TRUE(enc(kCompression9_3, ct).has_value());
  EXPECT_FALSE(enc(kCompression10_4, ct).has_value());  // 960-byte buffer for 1088
  EXPECT_FALSE(enc(Compression{12, 4}, ct).has_value());
  // A wrong ciphertext length is an error, unlike damaged contents, which give the rejection key.
  EXPECT_FALSE(decaps(kCompression10_4, std::span<uint8_t, 32>(ss.data(), 32), ct,
                      std::span<const uint8_t, kSecretKeyBytes>(kp.sk.data(), kSecretKeyBytes))
                   .has_value());

  // Coefficient 1 of t-hat[2] set to 4095 (>= q): the FIPS 203 modulus check.
  kp.pk[2 * 384 + 1] |= 0xF0;
  // Each polynomial takes 384 bytes at 12 bits a coefficient. Coefficient 1 is the high nibble of
  // byte 1 plus byte 2 shifted left by 4: 15 + 255 * 16 = 4095. The low nibble of byte 1 belongs
  // to coefficient 0 and stays as it was.
  kp.pk[2 * 384 + 2] = 0xFF;
  EXPECT_FALSE(enc(kCompression9_3, ct).has_value());
  Bytes ct2(kCiphertextBytes10_4);
  // The buffer has the full 1088 bytes here, so the bad key is what the C entry point has to
  // refuse.
  EXPECT_EQ(oqs_encaps(ct2.data(), ss.data(), kp.pk.data()), OQS_ERROR);
}

}  // namespace
}  // namespace oqs::kyber768
