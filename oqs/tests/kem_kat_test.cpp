// Known answers for the KEMs from fixed seeds. The expected bytes come from
// tests/vectors/kem_kat.py, written from FIPS 203 and the Classic McEliece
// submission apart from this code; its inputs are the starts of SHAKE-256
// streams of the labels below (ShakeStream draws the same bytes).
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "oqs/kyber768.h"
#include "oqs/mceliece460896.h"
#include "oqs/tests/shake_stream.h"

namespace oqs {
namespace {

#include "tests/vectors/kem_kat.inc"

using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view text) { return *common::hex_decode(text); }

Bytes draw(std::string_view label, size_t n) {
  Bytes out(n);
  testing::ShakeStream(label).fill(out);
  return out;
}

Bytes flip_first_bit(Bytes b) {
  b[0] ^= 1;
  return b;
}

TEST(Kyber768KnownAnswers, BothCompressionsFromFixedSeeds) {
  using namespace kyber768;
  const Bytes seeds = draw("kyber768-keypair", 2 * kSeedBytes);
  const Bytes m = draw("kyber768-message", kSeedBytes);
  Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes);
  keypair_derand(std::span<uint8_t, kPublicKeyBytes>(pk), std::span<uint8_t, kSecretKeyBytes>(sk),
                 std::span<const uint8_t, 2 * kSeedBytes>(seeds));
  EXPECT_EQ(pk, hex(kKyberPublicKey));
  EXPECT_EQ(sk, hex(kKyberSecretKey));

  struct Case {
    Compression compression;
    std::string_view ciphertext, key, rejection_key;
  };
  const Case cases[] = {
      {kCompression9_3, kKyber93Ciphertext, kKyber93Key, kKyber93RejectionKey},
      {kCompression10_4, kKyber104Ciphertext, kKyber104Key, kKyber104RejectionKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.compression.du));
    Bytes ct(c.compression.ciphertext_bytes()), key(kSharedSecretBytes);
    ASSERT_TRUE(encaps_derand(c.compression, ct, std::span<uint8_t, 32>(key),
                              std::span<const uint8_t, kPublicKeyBytes>(pk),
                              std::span<const uint8_t, kSeedBytes>(m)));
    EXPECT_EQ(ct, hex(c.ciphertext));
    EXPECT_EQ(key, hex(c.key));
    Bytes opened(kSharedSecretBytes);
    for (const auto& [input, want] : {std::pair{ct, c.key},
                                      std::pair{flip_first_bit(ct), c.rejection_key}}) {
      ASSERT_TRUE(decaps(c.compression, std::span<uint8_t, 32>(opened), input,
                         std::span<const uint8_t, kSecretKeyBytes>(sk)));
      EXPECT_EQ(opened, hex(want));
    }
  }
}

// The framing around PQClean's Niederreiter core: the confirmation C1, the
// session key and the implicit rejection. Encapsulation works with any
// matrix, so the public key is a SHAKE stream the script can rebuild.
TEST(McElieceKnownAnswers, FramingFromFixedSeeds) {
  const Bytes pk = draw("mceliece-framing-public-key", mceliece460896::kPublicKeyBytes);
  const Bytes sk = draw("mceliece-framing-secret-key", mceliece460896::kSecretKeyBytes);
  Bytes ct(mceliece460896::kCiphertextBytes), key(mceliece460896::kSharedSecretBytes);
  {
    testing::ScopedOqsRandom random("mceliece-framing-encaps");
    ASSERT_EQ(mceliece460896::encaps(ct.data(), key.data(), pk.data()), OQS_SUCCESS);
  }
  EXPECT_EQ(ct, hex(kMcelieceCiphertext));
  EXPECT_EQ(key, hex(kMcelieceKey));
  Bytes opened(mceliece460896::kSharedSecretBytes);
  ASSERT_EQ(mceliece460896::decaps(opened.data(), ct.data(), sk.data()), OQS_SUCCESS);
  EXPECT_EQ(opened, hex(kMcelieceRejectionKey));
}

}  // namespace
}  // namespace oqs
