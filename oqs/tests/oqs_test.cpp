/*
 * Tests the C-style KEM and signature interface: looking up a record by name, the lengths it
 * reports, and the operations called through it. A record found by name supplies the buffer sizes,
 * a key pair is made, and its halves then go to encapsulation and decapsulation or to signing and
 * verification. McEliece tests share a fixture with prepared keys, while the large-stack key
 * generation is also driven with hand-made records whose stub functions return chosen statuses.
 * Bad ciphertexts show up as a different secret, whereas bad signatures show up as a failed
 * status.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/testing/refused_calls.h"
#include "oqs/big_stack.h"
#include "oqs/mceliece460896.h"
#include "oqs/oqs.h"
#include "test_keys.h"

namespace oqs {
namespace {

// unique_ptr skips the deleter for a null pointer, so a lookup that finds no record needs no
// special handling.
struct KemDeleter {
  void operator()(OQS_KEM* k) const { OQS_KEM_free(k); }
};
struct SigDeleter {
  void operator()(OQS_SIG* s) const { OQS_SIG_free(s); }
};
using KemPtr = std::unique_ptr<OQS_KEM, KemDeleter>;
using SigPtr = std::unique_ptr<OQS_SIG, SigDeleter>;

TEST(OqsKemNew, MatchesNamesWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* expect;  // nullptr: no record
  };
  // The match covers the whole name: a prefix such as "Varlow" and a longer name ending in "f"
  // both find nothing. A match in another case still reports the record's own spelling.
  const Case cases[] = {
      {"Classic-McEliece-460896", "Classic-McEliece-460896"},
      {"classic-mceliece-460896", "Classic-McEliece-460896"},
      {"CLASSIC-MCELIECE-460896", "Classic-McEliece-460896"},
      {"Kyber768", "Kyber768"},
      {"kYBER768", "Kyber768"},
      {"Varlow-KEM", "Varlow-KEM"},
      {"varlow-kem", "Varlow-KEM"},
      {"VARLOW-kem", "Varlow-KEM"},
      {"Varlow", nullptr},
      {"Classic-McEliece-460896f", nullptr},
      {"Kyber1024", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    KemPtr kem(OQS_KEM_new(c.name));
    if (c.expect == nullptr) {
      EXPECT_EQ(kem, nullptr) << c.name;
    } else {
      ASSERT_NE(kem, nullptr) << c.name;
      EXPECT_STREQ(kem->method_name, c.expect);
    }
  }
  EXPECT_EQ(OQS_KEM_new(nullptr), nullptr);
}

TEST(OqsKemNew, ReportsTheLengthsTheHandshakeNeeds) {
  KemPtr mc(OQS_KEM_new("Classic-McEliece-460896"));
  ASSERT_NE(mc, nullptr);
  // 156 bytes for each of 3360 columns, 524160 in total. The ciphertext is a 156-byte C0 and a
  // 32-byte C1, hence 188.
  EXPECT_EQ(mc->length_public_key, 524160u);
  EXPECT_EQ(mc->length_secret_key, 13568u);
  EXPECT_EQ(mc->length_ciphertext, 188u);
  EXPECT_EQ(mc->length_shared_secret, 32u);
  KemPtr ky(OQS_KEM_new("Kyber768"));
  ASSERT_NE(ky, nullptr);
  EXPECT_EQ(ky->length_public_key, 1184u);
  EXPECT_EQ(ky->length_secret_key, 2400u);
  // This is the size of the 10/4 compression; the shorter 9/3 form takes 960 bytes and is not what
  // this record describes.
  EXPECT_EQ(ky->length_ciphertext, 1088u);
  EXPECT_EQ(ky->length_shared_secret, 32u);
  KemPtr va(OQS_KEM_new("Varlow-KEM"));
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(va->claimed_nist_level, 3);
  EXPECT_EQ(va->length_public_key, 896u);
  EXPECT_EQ(va->length_secret_key, 1248u);
  EXPECT_EQ(va->length_ciphertext, 960u);
  EXPECT_EQ(va->length_shared_secret, 32u);
}

// The records' entry points, as the handshake drives them (key pair on the
// large-stack thread, then encapsulation and decapsulation).
TEST(OqsKemNew, KyberAndVarlowRecordsRoundTrip) {
  for (const char* name : {"Kyber768", "Varlow-KEM"}) {
    KemPtr kem(OQS_KEM_new(name));
    ASSERT_NE(kem, nullptr);
    auto pair = kem_keypair_on_big_stack(*kem);
    ASSERT_TRUE(pair.has_value()) << name;
    // The C calls take bare pointers, so the buffers must already have the record's lengths; 32 is
    // the shared secret length of both KEMs.
    std::vector<uint8_t> ct(kem->length_ciphertext), ss(32), ss2(32);
    ASSERT_EQ(OQS_KEM_encaps(kem.get(), ct.data(), ss.data(), pair->public_key.data()),
              OQS_SUCCESS);
    ASSERT_EQ(OQS_KEM_decaps(kem.get(), ss2.data(), ct.data(), pair->secret_key.data()),
              OQS_SUCCESS);
    EXPECT_EQ(ss2, ss) << name;
  }
}

// Gives each test its own KEM record but takes the keys by reference from the test key helper, so
// tests must leave them unchanged.
class McEliece : public ::testing::Test {
 protected:
  const testing::McElieceTestKeys& keys = testing::mceliece_test_keys(0);
  KemPtr kem{OQS_KEM_new("Classic-McEliece-460896")};

  // Expects success even for damaged ciphertexts and wrong keys, because rejection is implicit.
  // Should the call fail, the test is marked failed and still goes on to compare the returned
  // buffer.
  std::vector<uint8_t> decaps(const std::vector<uint8_t>& ct, const std::vector<uint8_t>& sk) {
    std::vector<uint8_t> ss(32);
    EXPECT_EQ(OQS_KEM_decaps(kem.get(), ss.data(), ct.data(), sk.data()), OQS_SUCCESS);
    return ss;
  }
};

TEST_F(McEliece, RoundTripAgreesOnTheKey) {
  // Encapsulation and decapsulation receive no lengths, so the key sizes are checked before the
  // pointers are passed on.
  ASSERT_EQ(keys.public_key.size(), 524160u);
  ASSERT_EQ(keys.secret_key.size(), 13568u);
  std::vector<uint8_t> ct(188), ss(32), ss2(32);
  ASSERT_EQ(OQS_KEM_encaps(kem.get(), ct.data(), ss.data(), keys.public_key.data()), OQS_SUCCESS);
  EXPECT_EQ(decaps(ct, keys.secret_key), ss);
  // A second encapsulation picks a fresh error vector.
  std::vector<uint8_t> ct2(188);
  ASSERT_EQ(OQS_KEM_encaps(kem.get(), ct2.data(), ss2.data(), keys.public_key.data()),
            OQS_SUCCESS);
  EXPECT_NE(ct2, ct);
  EXPECT_NE(ss2, ss);
}

TEST_F(McEliece, DamagedCiphertextRejectsImplicitly) {
  std::vector<uint8_t> ct(188), ss(32);
  ASSERT_EQ(OQS_KEM_encaps(kem.get(), ct.data(), ss.data(), keys.public_key.data()), OQS_SUCCESS);
  // C0 is bytes 0 to 155 and C1 bytes 156 to 187, so byte 10 falls in the first and byte 170 in
  // the second.
  for (size_t bit : {size_t(8 * 10 + 3), size_t(8 * 170 + 5)}) {  // one in C0, one in C1
    auto bad = ct;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    auto k1 = decaps(bad, keys.secret_key);
    EXPECT_NE(k1, ss) << "bit " << bit;
    // Implicit rejection is deterministic: the same bad ciphertext, the same key.
    EXPECT_EQ(decaps(bad, keys.secret_key), k1);
  }
}

TEST_F(McEliece, WrongSecretKeyGivesAnotherKey) {
  const auto& other = testing::mceliece_test_keys(1);
  std::vector<uint8_t> ct(188), ss(32);
  ASSERT_EQ(OQS_KEM_encaps(kem.get(), ct.data(), ss.data(), keys.public_key.data()), OQS_SUCCESS);
  // Decapsulating with an unrelated key reports success as well; the mismatch can be seen only in
  // the secret.
  EXPECT_NE(decaps(ct, other.secret_key), ss);
}

int always(uint8_t*, uint8_t*, int status) { return status; }
// These stubs leave the key buffers alone and stand in for a key generation that ends with status
// -1 or 1.
OQS_STATUS ret_minus_one(uint8_t* a, uint8_t* b) { return OQS_STATUS(always(a, b, -1)); }
OQS_STATUS ret_one(uint8_t* a, uint8_t* b) { return OQS_STATUS(always(a, b, 1)); }
// Writes exactly 10 and 20 bytes, so a record that uses it must declare at least those key
// lengths.
OQS_STATUS ret_zero_fill(uint8_t* pk, uint8_t* sk) {
  std::memset(pk, 0xAA, 10);
  std::memset(sk, 0xBB, 20);
  // Touch the deep stack a default thread would not have.
  volatile uint8_t big[4 * 1024 * 1024];
  // Writing to both ends makes the whole 4 MiB span matter, and volatile keeps the compiler from
  // dropping the writes. On too small a stack this would crash rather than return an error.
  big[0] = 1;
  big[sizeof(big) - 1] = 2;
  return big[0] == 1 ? OQS_SUCCESS : OQS_ERROR;
}

// No thread for the key generation (each handshake initiation makes one):
// that key pair fails, and the process goes on.
TEST(KemKeypairOnBigStackDeathTest, ARefusedThreadIsTheGenericError) {
#if defined(__arm__)
  GTEST_SKIP() << "death tests crash user-mode emulation's fork";
#endif
  // 10 and 20 are the public and secret key lengths. Encapsulation and decapsulation are null
  // because only key generation runs.
  const OQS_KEM rec{"fake", "0", 1, false, 10, 20, 0, 0, ret_zero_fill, nullptr, nullptr};
  // The block runs in a child process, so refusing threads there cannot affect other tests. Exit
  // code 2 means the refusal could not be set up, 1 a wrong result and 0 the expected Generic
  // error. _Exit ends the child without running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        if (!common::testing::refuse_new_threads()) std::_Exit(2);
        const auto r = kem_keypair_on_big_stack(rec);
        std::_Exit(!r && r.error().kind == OqsErrorKind::Generic ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// One record is reused with its keypair pointer swapped, so the three outcomes differ by status
// alone: -1 gives the general message, 1 the OpenSSL one, and success gives the filled keys.
TEST(KemKeypairOnBigStack, MapsTheKeyPairStatus) {
  OQS_KEM rec{"fake", "0", 1, false, 10, 20, 0, 0, ret_minus_one, nullptr, nullptr};
  auto r = kem_keypair_on_big_stack(rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "OQS Error!");

  rec.keypair = ret_one;
  r = kem_keypair_on_big_stack(rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "OQS error: OpenSSL call failed");

  rec.keypair = ret_zero_fill;
  r = kem_keypair_on_big_stack(rec);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->public_key, std::vector<uint8_t>(10, 0xAA));
  EXPECT_EQ(r->secret_key.size(), 20u);
  // The last of the 20 bytes shows that the secret key came back from the other thread in full.
  EXPECT_EQ(r->secret_key.data()[19], 0xBB);
  // None of the stubs above leads to this kind, so its text is checked directly.
  EXPECT_EQ(OqsError{OqsErrorKind::AlgorithmDisabled}.text(),
            "OQS Error: Algorithm has been disabled");
}

// Expected lengths for one algorithm. The stream operator lets GoogleTest print the name in
// failure messages instead of the raw bytes of the struct.
struct SigCase {
  const char* name;
  size_t pk, sk, sig;
  friend std::ostream& operator<<(std::ostream& os, const SigCase& c) { return os << c.name; }
};

class Signature : public ::testing::TestWithParam<SigCase> {};

TEST_P(Signature, SignsVerifiesAndRefusesTamperingAndOtherKeys) {
  const SigCase& c = GetParam();
  SigPtr sig(OQS_SIG_new(c.name));
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->length_public_key, c.pk);
  EXPECT_EQ(sig->length_secret_key, c.sk);
  EXPECT_EQ(sig->length_signature, c.sig);

  std::vector<uint8_t> pk(sig->length_public_key), sk(sig->length_secret_key);
  ASSERT_EQ(OQS_SIG_keypair(sig.get(), pk.data(), sk.data()), OQS_SUCCESS);
  std::string msg = "POST /api/client/devices/ 1700000000";
  std::vector<uint8_t> m(msg.begin(), msg.end());
  std::vector<uint8_t> s(sig->length_signature);
  size_t s_len = 0;
  ASSERT_EQ(OQS_SIG_sign(sig.get(), s.data(), &s_len, m.data(), m.size(), sk.data()),
            OQS_SUCCESS);
  // The record's length is an upper bound, since Falcon signatures vary in size. Verification must
  // therefore be given s_len, not the size of the buffer.
  ASSERT_GT(s_len, 0u);
  ASSERT_LE(s_len, sig->length_signature);
  EXPECT_EQ(OQS_SIG_verify(sig.get(), m.data(), m.size(), s.data(), s_len, pk.data()),
            OQS_SUCCESS);

  auto m2 = m;
  m2[3] ^= 0x01;
  EXPECT_NE(OQS_SIG_verify(sig.get(), m2.data(), m2.size(), s.data(), s_len, pk.data()),
            OQS_SUCCESS);
  auto s2 = s;
  // Half of s_len lies within the bytes that were really written, so the flipped bit belongs to
  // the signature and not to unused space behind it.
  s2[s_len / 2] ^= 0x10;
  EXPECT_NE(OQS_SIG_verify(sig.get(), m.data(), m.size(), s2.data(), s_len, pk.data()),
            OQS_SUCCESS);
  // Another key pair's public key.
  std::vector<uint8_t> other_pk(sig->length_public_key), other_sk(sig->length_secret_key);
  ASSERT_EQ(OQS_SIG_keypair(sig.get(), other_pk.data(), other_sk.data()), OQS_SUCCESS);
  EXPECT_NE(OQS_SIG_verify(sig.get(), m.data(), m.size(), s.data(), s_len, other_pk.data()),
            OQS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(AllNames, Signature,
                         ::testing::Values(SigCase{"Dilithium2", 1312, 2528, 2420},
                                           SigCase{"Dilithium3", 1952, 4000, 3293},
                                           SigCase{"Dilithium5", 2592, 4864, 4595},
                                           SigCase{"Falcon-512", 897, 1281, 752},
                                           SigCase{"Falcon-1024", 1793, 2305, 1462}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "Falcon-512" becomes "Falcon_512".
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// The standard's name ML-DSA-44 is not an alias for a Dilithium record. Case is ignored here as
// for KEMs, and method_name keeps the record's spelling.
TEST(OqsSigNew, UnknownNamesGiveNoRecord) {
  EXPECT_EQ(OQS_SIG_new("Dilithium4"), nullptr);
  EXPECT_EQ(OQS_SIG_new("ML-DSA-44"), nullptr);
  SigPtr s(OQS_SIG_new("falcon-512"));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->method_name, "Falcon-512");
}

}  // namespace
}  // namespace oqs
