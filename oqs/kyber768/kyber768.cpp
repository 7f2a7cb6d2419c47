// Kyber768 after FIPS 203: K-PKE (algorithms 13 to 15) and ML-KEM's internal
// key generation, encapsulation and decapsulation (algorithms 16 to 18), with
// the ciphertext compression as a parameter.
#include "oqs/kyber768.h"

#include <array>
#include <cstring>

#include "common/secret.h"
#include "oqs/kyber768/arith.h"
#include "oqs/kyber768/ntt.h"
#include "oqs/kyber768/poly.h"
#include "varlow_kem/keccak.h"

namespace oqs::kyber768 {
namespace {

constexpr size_t kVectorBytes = kK * kPolyBytes;           // 1152: t-hat or s-hat
constexpr size_t kPkeSecretBytes = kVectorBytes;           // dk_pke
constexpr size_t kHashBytes = 32;
static_assert(kPublicKeyBytes == kVectorBytes + 32);
static_assert(kSecretKeyBytes == kPkeSecretBytes + kPublicKeyBytes + kHashBytes + kSeedBytes);

// Offsets in the KEM secret key: dk_pke || ek || H(ek) || z.
constexpr size_t kSkPublicKey = kPkeSecretBytes;
// With the sizes above, the public key starts at 1152, its hash at 2336 and z at 2368, which ends
// the key at 2400.
constexpr size_t kSkHash = kSkPublicKey + kPublicKeyBytes;
constexpr size_t kSkZ = kSkHash + kHashBytes;
// 32 * (3 * 11 + 11) = 1408 bytes, the largest ciphertext that supported() lets through; it sizes
// the re-encryption buffer in decaps.
constexpr size_t kMaxCiphertextBytes = Compression{11, 11}.ciphertext_bytes();

void hash_h(std::span<uint8_t, 32> out, std::span<const uint8_t> in) {
  varlow::varlow_sha3_256(out, in);
}

// The matrix A-hat (or its transpose): entry (i, j) of A-hat is
// SampleNTT(rho || j || i).
void generate_matrix(std::span<const uint8_t, 32> rho, bool transposed, PolyVec (&a)[kK]) {
  // Swapping the two index bytes yields the transpose directly, so key generation and encryption
  // can both pass a[i] as a row to multiply_accumulate.
  for (unsigned i = 0; i < kK; ++i) {
    for (unsigned j = 0; j < kK; ++j) {
      if (transposed) {
        sample_ntt(rho, uint8_t(i), uint8_t(j), a[i][j]);
      } else {
        sample_ntt(rho, uint8_t(j), uint8_t(i), a[i][j]);
      }
    }
  }
}

// The upper bound keeps ciphertexts within kMaxCiphertextBytes and d within the range for which
// compress is proven exact; the lower one keeps the shift by d - 1 in decompress valid.
bool supported(Compression c) { return c.du >= 1 && c.du <= 11 && c.dv >= 1 && c.dv <= 11; }

// K-PKE.KeyGen(d): writes ek to public_key and dk_pke to the start of secret_key.
void pke_keypair(std::span<const uint8_t, kSeedBytes> d,
                 std::span<uint8_t, kPublicKeyBytes> public_key,
                 std::span<uint8_t, kPkeSecretBytes> pke_secret) {
  struct Work {
    uint8_t g_in[kSeedBytes + 1];
    uint8_t rho_sigma[64];  // (rho, sigma) = G(d || k)
    PolyVec a[kK];
    PolyVec s, e;
    Poly t;
  };
  common::Wiped<Work> w;
  std::memcpy(w.g_in, d.data(), kSeedBytes);
  // The appended k = 3 separates this parameter set: the same d used with another k expands to
  // unrelated seeds.
  w.g_in[kSeedBytes] = kK;
  varlow::varlow_sha3_512(w.rho_sigma, w.g_in);
  const auto rho = std::span<const uint8_t, 32>(w.rho_sigma, 32);
  const auto sigma = std::span<const uint8_t, 32>(w.rho_sigma + 32, 32);

  generate_matrix(rho, /*transposed=*/false, w.a);
  // The nonce runs 0 to 2 for s and 3 to 5 for e. A repeated value under the same sigma would
  // produce the same polynomial twice.
  uint8_t nonce = 0;
  for (Poly& p : w.s) sample_cbd2(sigma, nonce++, p);
  for (Poly& p : w.e) sample_cbd2(sigma, nonce++, p);
  for (Poly& p : w.s) ntt(p);
  for (Poly& p : w.e) ntt(p);

  for (unsigned i = 0; i < kK; ++i) {
    multiply_accumulate(w.a[i], w.s, w.t);
    to_montgomery(w.t);  // cancels the product's R^-1
    // No reduction is needed before the sum: the product is below q in size and e is at most 1664,
    // so the result stays within 4992 and fits int16_t. encode12 does need [0, q), hence
    // make_canonical afterwards.
    for (unsigned c = 0; c < kN; ++c) w.t[c] = int16_t(w.t[c] + w.e[i][c]);
    make_canonical(w.t);
    encode12(w.t, public_key.subspan(i * kPolyBytes).first<kPolyBytes>());
    // Later rows still multiply by s[i] after this change of representative; the residue is the
    // same and [0, q) meets the input bound of multiply_accumulate.
    make_canonical(w.s[i]);
    encode12(w.s[i], pke_secret.subspan(i * kPolyBytes).first<kPolyBytes>());
  }
  // rho travels in the public key so that pke_encrypt can regenerate the same matrix.
  std::memcpy(public_key.data() + kVectorBytes, rho.data(), 32);
}

// K-PKE.Encrypt(ek, m, r). ek has passed the modulus check.
void pke_encrypt(Compression comp, std::span<const uint8_t, kPublicKeyBytes> public_key,
                 std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r,
                 std::span<uint8_t> ciphertext) {
  struct Work {
    PolyVec at[kK];  // A-hat transposed
    PolyVec t_hat, y, e1;
    Poly e2, mu, u, v;
  };
  common::Wiped<Work> w;
  // The result of the modulus check is dropped here because encaps_derand has already made it, and
  // decaps passes the public key held inside its own secret key.
  for (unsigned i = 0; i < kK; ++i) {
    (void)decode12(public_key.subspan(i * kPolyBytes).first<kPolyBytes>(), w.t_hat[i]);
  }
  generate_matrix(public_key.subspan<kVectorBytes, 32>(), /*transposed=*/true, w.at);
  // Nonces 0 to 2 give y, 3 to 5 give e1 and 6 gives e2, all from the one seed r, so equal inputs
  // always give an equal ciphertext. Decapsulation relies on that.
  uint8_t nonce = 0;
  for (Poly& p : w.y) sample_cbd2(r, nonce++, p);
  for (Poly& p : w.e1) sample_cbd2(r, nonce++, p);
  sample_cbd2(r, nonce, w.e2);
  // Only y is transformed; e1 and e2 are added after inv_ntt and so stay in the standard domain.
  for (Poly& p : w.y) ntt(p);

  // For (10, 4) each u polynomial takes 320 bytes, at offsets 0, 320 and 640, and v takes the 128
  // bytes from 960, 1088 in total.
  const size_t u_bytes = 32 * size_t(comp.du);
  for (unsigned i = 0; i < kK; ++i) {
    multiply_accumulate(w.at[i], w.y, w.u);
    // inv_ntt supplies the factor R that cancels the product's R^-1, so to_montgomery is not
    // called here as it is in key generation.
    inv_ntt(w.u);
    for (unsigned c = 0; c < kN; ++c) w.u[c] = int16_t(w.u[c] + w.e1[i][c]);
    make_canonical(w.u);
    compress_encode(w.u, comp.du, ciphertext.subspan(i * u_bytes, u_bytes));
  }
  multiply_accumulate(w.t_hat, w.y, w.v);
  inv_ntt(w.v);
  from_message(m, w.mu);
  // At most 3328 + 2 + 1665 = 4995 in size, so the three-term sum cannot overflow before it is
  // reduced.
  for (unsigned c = 0; c < kN; ++c) w.v[c] = int16_t(w.v[c] + w.e2[c] + w.mu[c]);
  make_canonical(w.v);
  compress_encode(w.v, comp.dv, ciphertext.subspan(kK * u_bytes, 32 * size_t(comp.dv)));
}

// K-PKE.Decrypt(dk_pke, c).
void pke_decrypt(Compression comp, std::span<const uint8_t, kPkeSecretBytes> pke_secret,
                 std::span<const uint8_t> ciphertext, std::span<uint8_t, 32> m) {
  struct Work {
    PolyVec s_hat, u;
    Poly v, w;
  };
  common::Wiped<Work> w;
  const size_t u_bytes = 32 * size_t(comp.du);
  for (unsigned i = 0; i < kK; ++i) {
    (void)decode12(pke_secret.subspan(i * kPolyBytes).first<kPolyBytes>(), w.s_hat[i]);
    // Decompressed values lie below q, as ntt requires: even y = 2047 with d = 11 gives 3327.
    decode_decompress(ciphertext.subspan(i * u_bytes, u_bytes), comp.du, w.u[i]);
    ntt(w.u[i]);
  }
  decode_decompress(ciphertext.subspan(kK * u_bytes, 32 * size_t(comp.dv)), comp.dv, w.v);
  multiply_accumulate(w.s_hat, w.u, w.w);
  inv_ntt(w.w);
  // What remains is 0 or 1665 per message bit plus small noise. to_message reads 833 to 2496 as a
  // one and everything else in [0, q) as a zero, which absorbs the noise.
  for (unsigned c = 0; c < kN; ++c) w.w[c] = int16_t(w.v[c] - w.w[c]);
  make_canonical(w.w);
  to_message(w.w, m);
}

// All ones when the two byte strings differ, zero when equal, without a
// data-dependent branch (whether decapsulation rejected must not show).
uint8_t differ_mask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t diff = 0;
  // Runs over the full length with no early exit. The loop is bounded by a alone, so b must be at
  // least as long.
  for (size_t i = 0; i < a.size(); ++i) diff |= uint32_t(a[i] ^ b[i]);
  // diff is at most 255, so a nonzero value wraps to 0xFFFFFF01 or above and the shift leaves 0xFF
  // in the low byte: 1 becomes 0xFFFFFFFF, then 0x00FFFFFF. Zero stays zero.
  uint8_t mask = uint8_t((0u - diff) >> 8);
#if defined(__GNUC__)
  __asm__("" : "+r"(mask));  // keep the compiler from turning the select into a branch
#endif
  return mask;
}

}  // namespace

void keypair_derand(std::span<uint8_t, kPublicKeyBytes> public_key,
                    std::span<uint8_t, kSecretKeyBytes> secret_key,
                    std::span<const uint8_t, 2 * kSeedBytes> seeds) {
  // Must run first, since the copy and the hash below read the finished public key.
  pke_keypair(seeds.first<kSeedBytes>(), public_key, secret_key.first<kPkeSecretBytes>());
  std::memcpy(secret_key.data() + kSkPublicKey, public_key.data(), kPublicKeyBytes);
  hash_h(secret_key.subspan<kSkHash, kHashBytes>(), public_key);
  // z is the second half of the seeds; it does not enter the public key and serves only implicit
  // rejection.
  std::memcpy(secret_key.data() + kSkZ, seeds.data() + kSeedBytes, kSeedBytes);
}

void keypair(std::span<uint8_t, kPublicKeyBytes> public_key,
             std::span<uint8_t, kSecretKeyBytes> secret_key) {
  common::SecretArray<2 * kSeedBytes> seeds;
  OQS_randombytes(seeds.data(), seeds.size());
  keypair_derand(public_key, secret_key, seeds.span());
}

common::Status encaps_derand(Compression comp, std::span<uint8_t> ciphertext,
                             std::span<uint8_t, kSharedSecretBytes> shared_secret,
                             std::span<const uint8_t, kPublicKeyBytes> public_key,
                             std::span<const uint8_t, kSeedBytes> m) {
  // All checks come before the first write, so a failure leaves both outputs untouched.
  // pke_encrypt slices the ciphertext by du and dv without checking its size.
  if (!supported(comp)) return common::fail("Kyber768: unsupported ciphertext compression");
  if (ciphertext.size() != comp.ciphertext_bytes()) {
    return common::fail("Kyber768: ciphertext buffer does not fit the compression");
  }
  // The decoded values are discarded; only the verdict counts. Returning at the first bad
  // polynomial reveals nothing secret, as the key is public.
  Poly scratch;
  for (unsigned i = 0; i < kK; ++i) {
    if (!decode12(public_key.subspan(i * kPolyBytes).first<kPolyBytes>(), scratch)) {
      return common::fail("Kyber768: public key has a coefficient not below q");
    }
  }
  // (K, r) = G(m || H(ek))
  common::SecretArray<64> g_in, k_r;
  std::memcpy(g_in.data(), m.data(), kSeedBytes);
  // Hashing the public key in ties K and r to the recipient. Deriving r from m rather than drawing
  // it lets decaps repeat the encryption.
  hash_h(g_in.span().subspan<kSeedBytes, kHashBytes>(), public_key);
  varlow::varlow_sha3_512(k_r.span(), g_in.span());
  pke_encrypt(comp, public_key, m, k_r.span().subspan<32, 32>(), ciphertext);
  std::memcpy(shared_secret.data(), k_r.data(), kSharedSecretBytes);
  return common::ok();
}

common::Status encaps(Compression comp, std::span<uint8_t> ciphertext,
                      std::span<uint8_t, kSharedSecretBytes> shared_secret,
                      std::span<const uint8_t, kPublicKeyBytes> public_key) {
  common::SecretArray<kSeedBytes> m;
  OQS_randombytes(m.data(), m.size());
  return encaps_derand(comp, ciphertext, shared_secret, public_key, m.span());
}

common::Status decaps(Compression comp, std::span<uint8_t, kSharedSecretBytes> shared_secret,
                      std::span<const uint8_t> ciphertext,
                      std::span<const uint8_t, kSecretKeyBytes> secret_key) {
  if (!supported(comp)) return common::fail("Kyber768: unsupported ciphertext compression");
  if (ciphertext.size() != comp.ciphertext_bytes()) {
    return common::fail("Kyber768: ciphertext length does not fit the compression");
  }
  const auto public_key = secret_key.subspan<kSkPublicKey, kPublicKeyBytes>();
  // m' = Decrypt(dk_pke, c); (K', r') = G(m' || h)
  common::SecretArray<64> g_in, k_r;
  pke_decrypt(comp, secret_key.first<kPkeSecretBytes>(), ciphertext,
              g_in.span().first<kSeedBytes>());
  // The stored hash stands in for hashing the public key again; it must equal the value encaps
  // computes or the two sides derive different keys.
  std::memcpy(g_in.data() + kSeedBytes, secret_key.data() + kSkHash, kHashBytes);
  varlow::varlow_sha3_512(k_r.span(), g_in.span());

  // K-bar = J(z || c) = SHAKE-256(z || c), 32 bytes
  common::SecretArray<kSharedSecretBytes> k_bar;
  // Computed for valid ciphertexts too, so that the work done does not show whether the ciphertext
  // was rejected.
  varlow::KeccakSponge j = varlow::KeccakSponge::shake256();
  j.absorb(secret_key.subspan<kSkZ, kSeedBytes>());
  j.absorb(ciphertext);
  j.squeeze(k_bar.span());

  // c' = Encrypt(ek, m', r'); K' unless c' differs from c.
  uint8_t reencrypted[kMaxCiphertextBytes];
  // Cut to the received length, for example 1088 of the 1408 bytes, so that differ_mask compares
  // ranges of equal size.
  const std::span<uint8_t> c_prime(reencrypted, ciphertext.size());
  pke_encrypt(comp, public_key, g_in.span().first<kSeedBytes>(),
              k_r.span().subspan<32, 32>(), c_prime);
  const uint8_t reject = differ_mask(ciphertext, c_prime);
  for (size_t i = 0; i < kSharedSecretBytes; ++i) {
    // With reject = 0 this leaves k_r; with 0xFF the two k_r terms cancel and k_bar remains. Only
    // the first 32 bytes of k_r, K', are used, as the rest is r'.
    shared_secret[i] = uint8_t(k_r[i] ^ (reject & (k_r[i] ^ k_bar[i])));
  }
  return common::ok();
}

OQS_STATUS oqs_keypair(uint8_t* public_key, uint8_t* secret_key) {
  keypair(std::span<uint8_t, kPublicKeyBytes>(public_key, kPublicKeyBytes),
          std::span<uint8_t, kSecretKeyBytes>(secret_key, kSecretKeyBytes));
  return OQS_SUCCESS;
}

OQS_STATUS oqs_encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key) {
  auto st = encaps(kCompression10_4, std::span<uint8_t>(ciphertext, kCiphertextBytes10_4),
                   std::span<uint8_t, kSharedSecretBytes>(shared_secret, kSharedSecretBytes),
                   std::span<const uint8_t, kPublicKeyBytes>(public_key, kPublicKeyBytes));
  // Compression and length are fixed above, so the error left is a public key that fails the
  // modulus check.
  return st.has_value() ? OQS_SUCCESS : OQS_ERROR;
}

OQS_STATUS oqs_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                      const uint8_t* secret_key) {
  auto st = decaps(kCompression10_4,
                   std::span<uint8_t, kSharedSecretBytes>(shared_secret, kSharedSecretBytes),
                   std::span<const uint8_t>(ciphertext, kCiphertextBytes10_4),
                   std::span<const uint8_t, kSecretKeyBytes>(secret_key, kSecretKeyBytes));
  // Neither failure of decaps can arise with these fixed arguments; a rejected ciphertext still
  // returns OQS_SUCCESS.
  return st.has_value() ? OQS_SUCCESS : OQS_ERROR;
}

}  // namespace oqs::kyber768
