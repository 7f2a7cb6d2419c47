/*
 * Covers signing with liboqs keys, the lookup of algorithm names, and the conversion of key text
 * between hex, base64 and raw bytes. The signing tests create pairs directly through liboqs, pass
 * them to oqs_sign, and then check the signature with a separate verifier or compare the refusal.
 * Errors are mostly compared as whole values, so the wording of a message is as binding here as
 * its type. One test also reads the captured log to pin how much of a signature is printed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "daemon/src/keys/key.h"
#include "oqs/oqs.h"

namespace wendral::key {
namespace {

// Both buffers get the algorithm's full lengths before the pair is made, because liboqs writes
// through bare pointers and checks no size. The name must be one that the linked liboqs has
// enabled, as OQS_SIG_new returns null for others.
Certificate make_certificate(const char* algorithm) {
  std::unique_ptr<OQS_SIG, decltype(&OQS_SIG_free)> sig(OQS_SIG_new(algorithm), &OQS_SIG_free);
  Certificate cert{algorithm, common::SecretBytes(sig->length_secret_key),
                   std::vector<uint8_t>(sig->length_public_key)};
  EXPECT_EQ(OQS_SIG_keypair(sig.get(), cert.public_key.data(), cert.private_key.data()),
            OQS_SUCCESS);
  return cert;
}

// The one error expected for keys that do not fit, whether a length is wrong or the two halves do
// not belong together.
const Exception kCorrupted(ExceptionType::CertificateError,
                           "certificate file is not valid or corrupted");

TEST(SigAlgorithm, OnlyTheFiveExactNames) {
  for (const char* name : {"Dilithium2", "Dilithium3", "Dilithium5", "Falcon-512", "Falcon-1024"}) {
    auto algorithm = sig_algorithm_from_name(name);
    ASSERT_TRUE(algorithm.has_value()) << name;
    EXPECT_EQ(sig_algorithm_name(*algorithm), name);
  }
  // Matching is exact: another case, a missing hyphen, a trailing space, the empty string and the
  // standardised ML-DSA name are all turned away.
  for (const char* name : {"dilithium5", "DILITHIUM5", "Falcon512", "ML-DSA-87", "Dilithium5 ", ""}) {
    EXPECT_FALSE(sig_algorithm_from_name(name).has_value()) << name;
  }
}

TEST(OqsSign, SignsVerifiesAndLogsOnlyPublicParts) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink, common::log::Level::Debug);
  const Certificate cert = make_certificate("Dilithium5");
  // An ML-DSA-87 secret key has 4896 bytes, so this size shows which of the two schemes the
  // library serves under the name.
  EXPECT_EQ(cert.private_key.size(), 4864u);  // round-3 Dilithium5
  const std::vector<uint8_t> msg = {'a', 'b', 'c'};
  int notices = 0;
  auto signature = oqs_sign("Dilithium5", cert, msg, [&](const std::string&) { ++notices; });
  ASSERT_TRUE(signature.has_value()) << signature.error().debug();
  EXPECT_EQ(notices, 0);

  // A second verifier object checks the signature here, so the result does not rest on the local
  // verification that oqs_sign reports in its log.
  std::unique_ptr<OQS_SIG, decltype(&OQS_SIG_free)> sig(OQS_SIG_new("Dilithium5"), &OQS_SIG_free);
  EXPECT_EQ(OQS_SIG_verify(sig.get(), msg.data(), msg.size(), signature->data(), signature->size(),
                           cert.public_key.data()),
            OQS_SUCCESS);

  // The message is logged as a list of decimal byte values: 'a', 'b', 'c' become 97, 98, 99.
  EXPECT_TRUE(sink->contains("OQS Signing message with Dilithium5\n[97, 98, 99]"));
  EXPECT_TRUE(sink->contains("Sig=" + common::base64_encode(*signature).substr(0, 12)));
  EXPECT_TRUE(sink->contains("private key len is 4864"));
  EXPECT_TRUE(sink->contains("Dilithium5 sig locally verified as OK"));
  EXPECT_TRUE(sink->contains("pubkey used was (" +
                             common::base64_encode(cert.public_key).substr(0, 12) + ")"));
  // The check for the prefix above would also pass if the whole signature were printed. This loop
  // holds each such line to 4 characters of "Sig=" plus 12 of base64, which cover the first 9
  // bytes.
  for (const auto& line : sink->lines()) {
    if (line.message.starts_with("Sig=")) {
      EXPECT_EQ(line.message.size(), 4u + 12u);
    }
  }
}

TEST(OqsSign, RefusesUnknownNamesAndKeysThatDoNotFit) {
  const Certificate cert = make_certificate("Dilithium5");
  const std::vector<uint8_t> msg = {1, 2, 3};
  int notices = 0;
  auto notice = [&](const std::string&) { ++notices; };

  // The certificate itself is good, so the lower-case name alone causes the refusal, and the error
  // quotes it as given.
  auto unknown = oqs_sign("dilithium5", cert, msg, notice);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            Exception(ExceptionType::CertificateError, "Unknown sig algo 'dilithium5'"));

  // One byte short of the algorithm's secret key.
  Certificate short_key = cert.clone();
  // Taking the first 4864 - 1 bytes gives 4863. The change is made on a clone so that the later
  // cases start from an intact certificate.
  short_key.private_key =
      common::SecretBytes(cert.private_key.span().first(cert.private_key.size() - 1));
  ASSERT_EQ(short_key.private_key.size(), 4863u);
  auto refused = oqs_sign("Dilithium5", short_key, msg, notice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kCorrupted);

  // The public key of another pair: refused after signing.
  Certificate mismatched = cert.clone();
  // Both lengths fit here, so a size check cannot notice the swap; only verifying the fresh
  // signature against the public key can.
  mismatched.public_key = make_certificate("Dilithium5").public_key;
  refused = oqs_sign("Dilithium5", mismatched, msg, notice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kCorrupted);

  // A public key of the wrong length.
  Certificate cut = cert.clone();
  cut.public_key.pop_back();
  refused = oqs_sign("Dilithium5", cut, msg, notice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kCorrupted);

  // Another algorithm's key under this name.
  refused = oqs_sign("Falcon-512", cert, msg, notice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kCorrupted);
  // None of the five refusals above may call the notice callback.
  EXPECT_EQ(notices, 0);
}

TEST(KeyText, Base64AndHexConversions) {
  // The bytes count up from 0x00 to 0x1f, so each position holds its own index and a shifted or
  // reversed conversion would show. Their base64 form has 44 characters: 32 bytes fill 11 groups
  // of three, the last one padded, at 4 characters each.
  const std::string hex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  auto from_hex = keypair_from_hex(hex64);
  ASSERT_TRUE(from_hex.has_value());
  EXPECT_EQ(from_hex->base64_text.size(), 44u);
  EXPECT_EQ(from_hex->hex_text, hex64);
  EXPECT_EQ(from_hex->raw_key[31], 0x1f);
  EXPECT_EQ(from_hex->key_bytes.size(), 32u);

  auto upper = keypair_from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->hex_text, hex64);  // lower case out

  auto from_b64 = keypair_from_base64(from_hex->base64_text);
  ASSERT_TRUE(from_b64.has_value());
  EXPECT_TRUE(from_b64->raw_key == from_hex->raw_key);
  WgKey copy = from_b64->clone();
  EXPECT_EQ(copy.base64_text, from_b64->base64_text);

  // Longer texts keep all bytes; the raw key is the first 32.
  auto longer = keypair_from_hex(hex64 + "ff");
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->key_bytes.size(), 33u);
  EXPECT_EQ(longer->raw_key[0], 0x00);

  struct Bad {
    std::string text;
    bool hex;
    std::string message;
  };
  const std::string hex63 = hex64.substr(0, 63);
  // An odd digit count and non-hex letters fail as hex, while an inner space and a final line
  // break fail as base64. "AAAA" is valid base64 but decodes to 3 bytes, so it reaches the length
  // check and gets a different message. The text is quoted unaltered, line break included.
  const Bad bad[] = {
      {hex63, true, "Keypair " + hex63 + " is not valid hex"},
      {"zz" + hex64.substr(2), true, "Keypair zz" + hex64.substr(2) + " is not valid hex"},
      {"AAAA AAA=", false, "Keypair AAAA AAA= is not valid base64"},
      {from_hex->base64_text + "\n", false,
       "Keypair " + from_hex->base64_text + "\n is not valid base64"},
      {"AAAA", false, "Keypair AAAA is shorter than 32 bytes"},
  };
  for (const auto& b : bad) {
    auto key = b.hex ? keypair_from_hex(b.text) : keypair_from_base64(b.text);
    ASSERT_FALSE(key.has_value()) << b.text;
    EXPECT_EQ(key.error(), Exception(ExceptionType::InvalidKey, b.message));
  }
}

// Stricter than keypair_from_hex, which accepts 66 digits and keeps the extra byte. Upper-case
// digits are fine here as well: "AA" gives 0xaa.
TEST(KeyText, HexKeyToBytesWantsExactly64Digits) {
  const std::string hex64(64, 'A');
  auto bytes = hex_key_to_bytes(hex64);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ((*bytes)[0], 0xaa);

  const Exception length(ExceptionType::InvalidKey,
                         "Invalid key hex string, len must be 64. Cannot convert to bin");
  const Exception digits(ExceptionType::InvalidKey, "Invalid key hex string, cannot convert to bin");
  // These 66 characters are all valid digits, so only the length can be at fault. The "zz" text
  // further down has the right length and gets the digit error instead.
  auto failed = hex_key_to_bytes(std::string(66, 'a'));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), length);
  failed = hex_key_to_bytes("");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), length);
  failed = hex_key_to_bytes("zz" + std::string(62, '0'));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), digits);
}

}  // namespace
}  // namespace wendral::key
