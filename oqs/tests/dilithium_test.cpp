// Round-3 Dilithium: the parameter sets, the rounding functions against their
// definitions (both gamma2 values; only Dilithium5's is cross-checked against
// the reference build), determinism and the key layout, and the refusal of
// every encoding of a signature but the canonical one. Round trips, sizes and
// tampering of all three sets are in oqs_test.cpp; the byte-for-byte check
// against the round-3 reference is tests/crosscheck/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/random.h"
#include "oqs/dilithium.h"
#include "oqs/dilithium/arith.h"
#include "oqs/oqs.h"
#include "varlow_kem/keccak.h"

namespace oqs::dilithium {
namespace {

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  Bytes pk, sk;
};

KeyPair derand_key_pair(const Params& p, uint64_t seed) {
  std::array<uint8_t, kSeedBytes> zeta;
  common::DeterministicRandom(seed).fill(zeta);
  KeyPair kp{Bytes(p.public_key_bytes()), Bytes(p.secret_key_bytes())};
  keypair_derand(p, kp.pk, kp.sk, zeta);
  return kp;
}

Bytes sign_bytes(const Params& p, const Bytes& sk, const std::string& text) {
  Bytes sig(p.signature_bytes());
  EXPECT_TRUE(sign(p, sig, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, sk));
  return sig;
}

bool verifies(const Params& p, const Bytes& pk, const std::string& text, const Bytes& sig) {
  return verify(p, sig, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, pk);
}

TEST(DilithiumParams, MatchTheRoundThreeTableAndTheRecords) {
  // Table 2 of the round-3 Dilithium document (version 3.1), with the sizes it gives.
  struct Row {
    const Params* p;
    unsigned k, l, eta, tau, beta, omega;
    int32_t gamma1, gamma2;
    size_t pk, sk, sig;
    uint8_t level;
  };
  const Row rows[] = {
      {&kDilithium2, 4, 4, 2, 39, 78, 80, 1 << 17, 95232, 1312, 2528, 2420, 2},
      {&kDilithium3, 6, 5, 4, 49, 196, 55, 1 << 19, 261888, 1952, 4000, 3293, 3},
      {&kDilithium5, 8, 7, 2, 60, 120, 75, 1 << 19, 261888, 2592, 4864, 4595, 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.p->name);
    const Params& p = *r.p;
    EXPECT_EQ(std::vector<unsigned>({p.k, p.l, p.eta, p.tau, unsigned(p.beta()), p.omega}),
              std::vector<unsigned>({r.k, r.l, r.eta, r.tau, r.beta, r.omega}));
    EXPECT_EQ(p.gamma1, r.gamma1);
    EXPECT_EQ(p.gamma2, r.gamma2);
    std::unique_ptr<OQS_SIG, decltype(&OQS_SIG_free)> sig(OQS_SIG_new(p.name), &OQS_SIG_free);
    ASSERT_NE(sig, nullptr);
    EXPECT_STREQ(sig->method_name, p.name);
    EXPECT_EQ(sig->claimed_nist_level, r.level);
    EXPECT_EQ(sig->length_public_key, r.pk);
    EXPECT_EQ(sig->length_secret_key, r.sk);
    EXPECT_EQ(sig->length_signature, r.sig);
  }
}

TEST(DilithiumRounding, Power2RoundAndDecomposeFollowTheirDefinitionsForEveryResidue) {
  for (int32_t r = 0; r < kQ; ++r) {
    int32_t r0 = 0;
    const int32_t r1 = power2round(r, r0);
    if (r1 * (1 << kD) + r0 != r || r0 <= -(1 << (kD - 1)) || r0 > (1 << (kD - 1))) {
      FAIL() << "power2round(" << r << ") = " << r1 << ", " << r0;
    }
  }
  // r0 = r mod+- 2 gamma2 in (-gamma2, gamma2]; r - r0 = q - 1 gives (0, r0 - 1).
  const auto check = [](int32_t gamma2, auto decompose_fn) {
    for (int32_t r = 0; r < kQ; ++r) {
      int32_t want0 = r % (2 * gamma2);
      if (want0 > gamma2) want0 -= 2 * gamma2;
      int32_t want1 = (r - want0) / (2 * gamma2);
      if (r - want0 == kQ - 1) {
        want1 = 0;
        want0 -= 1;
      }
      int32_t r0 = 0;
      const int32_t r1 = decompose_fn(r, r0);
      if (r1 != want1 || r0 != want0) {
        FAIL() << "gamma2 " << gamma2 << ": decompose(" << r << ") = " << r1 << ", " << r0
               << " instead of " << want1 << ", " << want0;
      }
    }
  };
  check(kGamma2Low, [](int32_t r, int32_t& r0) { return decompose<kGamma2Low>(r, r0); });
  check(kGamma2High, [](int32_t r, int32_t& r0) { return decompose<kGamma2High>(r, r0); });
}

// The signer's use of the hint: for w with parts (w1, w0), a change s (c s2)
// that keeps |w0 - s| < gamma2 - beta, and a change z (c t0) with |z| < gamma2,
// the hint made from w0 - s + z lets the verifier, who sees only w - s + z,
// recover w1.
template <int32_t Gamma2>
void check_hints(const Params& p) {
  SCOPED_TRACE(p.name);
  const int32_t beta = p.beta();
  unsigned checked = 0;
  const auto check = [&](int32_t w, int32_t s, int32_t z) {
    int32_t w0 = 0;
    const int32_t w1 = decompose<Gamma2>(w, w0);
    if (std::abs(w0 - s) >= Gamma2 - beta) return;  // the signer would have rejected
    const int32_t hint = make_hint<Gamma2>(w0 - s + z, w1);
    const int32_t seen = freeze(w - s + z);
    ASSERT_EQ(use_hint<Gamma2>(seen, hint), w1) << "w " << w << " s " << s << " z " << z;
    ++checked;
  };
  // Every combination of the edges: the ends of the parts and the top of [0, q).
  for (const int32_t w : {0, 1, Gamma2 - 1, Gamma2, Gamma2 + 1, 2 * Gamma2 - 1, 2 * Gamma2,
                          2 * Gamma2 + 1, kQ - 1 - Gamma2, kQ - Gamma2, kQ - 2, kQ - 1}) {
    for (const int32_t s : {-beta, -1, 0, 1, beta}) {
      for (const int32_t z : {-(Gamma2 - 1), -Gamma2 / 2, -1, 0, 1, Gamma2 / 2, Gamma2 - 1}) {
        check(w, s, z);
      }
    }
  }
  // And random values.
  common::DeterministicRandom rng{uint64_t{Gamma2}};
  for (int i = 0; i < 20000; ++i) {
    uint32_t u[3];
    rng.fill({reinterpret_cast<uint8_t*>(u), sizeof(u)});
    check(int32_t(u[0] % uint32_t(kQ)), int32_t(u[1] % uint32_t(2 * beta + 1)) - beta,
          int32_t(u[2] % uint32_t(2 * Gamma2 - 1)) - (Gamma2 - 1));
  }
  EXPECT_GT(checked, 10000u);
}

TEST(DilithiumRounding, HintRecoversTheHighPartTheSignerCommittedTo) {
  check_hints<kGamma2Low>(kDilithium2);
  check_hints<kGamma2High>(kDilithium3);
  check_hints<kGamma2High>(kDilithium5);
}

TEST(Dilithium, DerivesKeysAndSignaturesFromSeedAndMessageOnly) {
  for (const Params* p : {&kDilithium2, &kDilithium3, &kDilithium5}) {
    SCOPED_TRACE(p->name);
    const KeyPair a = derand_key_pair(*p, 1), again = derand_key_pair(*p, 1);
    const KeyPair b = derand_key_pair(*p, 2);
    EXPECT_EQ(a.pk, again.pk);
    EXPECT_EQ(a.sk, again.sk);
    EXPECT_NE(a.pk, b.pk);
    // The secret key begins rho || K || tr with rho the public key's and
    // tr = SHAKE-256(pk), 32 bytes.
    EXPECT_TRUE(std::equal(a.pk.begin(), a.pk.begin() + 32, a.sk.begin()));
    Bytes tr(32);
    varlow::varlow_shake256(tr, a.pk);
    EXPECT_TRUE(std::equal(tr.begin(), tr.end(), a.sk.begin() + 64));

    const Bytes sig = sign_bytes(*p, a.sk, "GET /api/client/config/");
    EXPECT_EQ(sign_bytes(*p, a.sk, "GET /api/client/config/"), sig);
    EXPECT_NE(sign_bytes(*p, a.sk, "GET /api/client/config/ "), sig);
    EXPECT_TRUE(verifies(*p, a.pk, "GET /api/client/config/", sig));
  }
}

TEST(DilithiumVerify, RefusesEveryEncodingButTheCanonicalOne) {
  const Params& p = kDilithium2;
  const KeyPair kp = derand_key_pair(p, 7);
  // A message whose signature has two hints in one polynomial and a spare slot.
  std::string msg;
  Bytes sig;
  size_t hints = 0, poly = 0;
  const size_t h = kSeedBytes + p.l * p.poly_z_bytes();  // the hint section
  for (int n = 0; n < 64 && sig.empty(); ++n) {
    msg = "message " + std::to_string(n);
    Bytes s = sign_bytes(p, kp.sk, msg);
    hints = s[h + p.omega + p.k - 1];
    for (poly = 0; poly < p.k; ++poly) {
      const size_t begin = poly == 0 ? 0 : s[h + p.omega + poly - 1];
      if (s[h + p.omega + poly] - begin >= 2 && hints < p.omega) {
        sig = std::move(s);
        break;
      }
    }
  }
  ASSERT_FALSE(sig.empty());
  ASSERT_TRUE(verifies(p, kp.pk, msg, sig));
  const size_t first = h + (poly == 0 ? 0 : sig[h + p.omega + poly - 1]);

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      // The same hint set in another order: a decoder that only sets bits would accept it.
      {"hint positions out of order", [&](Bytes& s) { std::swap(s[first], s[first + 1]); }},
      {"a spare hint slot not zero", [&](Bytes& s) { s[h + hints] = 1; }},
      {"a hint count above omega",
       [&](Bytes& s) { s[h + p.omega + p.k - 1] = uint8_t(p.omega + 1); }},
      {"one byte short", [](Bytes& s) { s.pop_back(); }},
      {"one byte long", [](Bytes& s) { s.push_back(0); }},
      {"c~ changed", [](Bytes& s) { s[0] ^= 0x80; }},
  };
  for (const Case& c : cases) {
    Bytes changed = sig;
    c.change(changed);
    EXPECT_FALSE(verifies(p, kp.pk, msg, changed)) << c.what;
  }
}

}  // namespace
}  // namespace oqs::dilithium
