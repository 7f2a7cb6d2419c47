/*
 * Encrypts a 256-bit message with a lattice scheme that gets its noise from rounding. Key
 * generation publishes a matrix seed and the rounded product of the transposed matrix with a small
 * secret; encryption rounds the matrix times a second secret and hides the message in an inner
 * product that decryption can approximate. All steps work in the caller's Scratch, so order
 * matters: the matrix must be expanded before it is multiplied, and s.term is overwritten by each
 * multiplication.
 */
#include "varlow_kem/varlow_cpa.h"

#include "common/bytes.h"
#include "oqs/oqs.h"
#include "varlow_kem/bit_pack.h"
#include "varlow_kem/keccak.h"

namespace varlow {
namespace {

// Masking replaces division because both moduli are powers of two. It also reduces wrapped
// negative values correctly: -1 becomes 8191 under kQMask.
constexpr uint16_t kQMask = (1u << kQBits) - 1;
constexpr uint16_t kPMask = (1u << kPBits) - 1;

// out[i] = sum over j of M[i][j] * v[j] (M = A, or A^T when transposed), mod 2^13.
void matrix_vector_mul(Scratch& s, const PolyVec& v, bool transposed, PolyVec& out) {
  for (unsigned i = 0; i < kRank; ++i) {
    // out must not be the same object as v: clearing row i would erase v[i] while this and later
    // rows still need it.
    out[i].fill(0);
    for (unsigned j = 0; j < kRank; ++j) {
      const Poly& m = transposed ? s.a[j][i] : s.a[i][j];
      varlow_poly_mul(m, v[j], s.term, 1u << kQBits, s.mul);
      for (unsigned c = 0; c < kN; ++c) out[i][c] = uint16_t(out[i][c] + s.term[c]) & kQMask;
    }
  }
}

// v = sum over j of x[j] * (y[j] mod 2^9), mod 2^9.
void inner_product_p(Scratch& s, const PolyVec& x, const PolyVec& y, Poly& v) {
  v.fill(0);
  for (unsigned j = 0; j < kRank; ++j) {
    // The secret may go in with its 13-bit residues, since 2^9 divides 2^13: -1 stored as 8191 is
    // 511 modulo 512, which is still -1.
    varlow_poly_mul(x[j], y[j], s.term, 1u << kPBits, s.mul);
    for (unsigned c = 0; c < kN; ++c) v[c] = uint16_t(v[c] + s.term[c]) & kPMask;
  }
}

// ((x + h1) mod 2^13) >> 4: from q down to p, packed as the 864-byte vector.
void round_and_pack(PolyVec& v, std::span<uint8_t, kVectorPBytes> out) {
  for (unsigned i = 0; i < kRank; ++i) {
    // The vector is rounded in place, so its 13-bit values are gone afterwards. The mask has to
    // come before the shift: 8190 + 8 wraps to 6 and rounds to 0, where the unmasked sum would
    // give 512, too large for 9 bits.
    for (uint16_t& c : v[i]) c = uint16_t(((c + kH1) & kQMask) >> (kQBits - kPBits));
    pack_bits(v[i], kPBits, out.subspan(i * kPolyPBytes, kPolyPBytes));
  }
}

void unpack_vector_p(std::span<const uint8_t, kVectorPBytes> in, PolyVec& out) {
  for (unsigned i = 0; i < kRank; ++i) {
    unpack_bits(in.subspan(i * kPolyPBytes, kPolyPBytes), kPBits, out[i]);
  }
}

}  // namespace

void varlow_gen_matrix(std::span<const uint8_t, kSeedBytes> seed_a, Scratch& s) {
  varlow_shake128(s.matrix_bytes, seed_a);
  for (unsigned k = 0; k < kRank * kRank; ++k) {
    // One SHAKE stream supplies the whole matrix, row by row. Every 13-bit value is a valid
    // residue, so no sample is rejected and the number of bytes used is fixed.
    unpack_bits(std::span<const uint8_t>(s.matrix_bytes + k * kPolyQBytes, kPolyQBytes), kQBits,
                s.a[k / kRank][k % kRank]);
  }
}

// Each input byte yields one coefficient from -4 to 4: the set bits of its low nibble minus those
// of its high nibble. The byte 0xF1 gives 1 - 4 = -3, stored as 8189.
void varlow_cbd(std::span<const uint8_t, kSecretPolyBytes> bytes, Poly& out) {
  for (unsigned w = 0; w < kN / 4; ++w) {
    const uint32_t t = common::load_u32_le(bytes.data() + 4 * w);
    // Each nibble of d counts the set bits of the same nibble of t.
    uint32_t d = 0;
    // A nibble's count reaches at most 4, so the eight sums never carry into each other.
    for (unsigned j = 0; j < 4; ++j) d += (t >> j) & 0x11111111u;
    for (unsigned k = 0; k < 4; ++k) {
      const uint32_t plus = (d >> (8 * k)) & 0xF;
      const uint32_t minus = (d >> (8 * k + 4)) & 0xF;
      out[4 * w + k] = uint16_t(plus - minus) & kQMask;
    }
  }
}

void varlow_gen_secret(std::span<const uint8_t, kSeedBytes> seed, PolyVec& out, Scratch& s) {
  varlow_shake128(s.secret_bytes, seed);
  for (unsigned i = 0; i < kRank; ++i) {
    varlow_cbd(std::span<const uint8_t, kSecretPolyBytes>(s.secret_bytes + i * kSecretPolyBytes,
                                                          kSecretPolyBytes),
               out[i]);
  }
}

void varlow_cpa_keypair(std::span<uint8_t, kPublicKeyBytes> public_key,
                        std::span<uint8_t, kSecretKeyBytes> secret_key, Scratch& s) {
  // A view into the public key: the seed is drawn directly into its final place, behind the vector
  // that round_and_pack fills later.
  auto seed_a = public_key.subspan<kVectorPBytes, kSeedBytes>();
  uint8_t seed_s[kSeedBytes];
  OQS_randombytes(seed_a.data(), seed_a.size());
  OQS_randombytes(seed_s, sizeof(seed_s));

  varlow_gen_matrix(seed_a, s);
  varlow_gen_secret(seed_s, s.secret, s);
  // The seed determines the whole secret, so it is wiped as soon as s.secret has been derived from
  // it.
  OQS_MEM_cleanse(seed_s, sizeof(seed_s));

  // Key generation transposes and encryption does not. That makes the two inner products, public
  // vector times encryption secret and ciphertext vector times key secret, agree up to rounding.
  matrix_vector_mul(s, s.secret, /*transposed=*/true, s.product);
  round_and_pack(s.product, public_key.first<kVectorPBytes>());
  for (unsigned i = 0; i < kRank; ++i) {
    pack_bits(s.secret[i], kQBits, secret_key.subspan(i * kPolyQBytes, kPolyQBytes));
  }
}

void varlow_cpa_encrypt(std::span<const uint8_t, kSeedBytes> message,
                        std::span<const uint8_t, kSeedBytes> seed_r,
                        std::span<const uint8_t, kPublicKeyBytes> public_key,
                        std::span<uint8_t, kCiphertextBytes> ciphertext, Scratch& s) {
  varlow_gen_matrix(public_key.subspan<kVectorPBytes, kSeedBytes>(), s);
  // All randomness comes from seed_r, so the same message, seed and public key give the same
  // ciphertext.
  varlow_gen_secret(seed_r, s.secret, s);

  matrix_vector_mul(s, s.secret, /*transposed=*/false, s.product);
  round_and_pack(s.product, ciphertext.first<kVectorPBytes>());

  unpack_vector_p(public_key.first<kVectorPBytes>(), s.rounded);
  inner_product_p(s, s.rounded, s.secret, s.v);
  // s.term can be reused here only because inner_product_p has finished its multiplications.
  Poly& m = s.term;  // the message as 256 one-bit coefficients
  unpack_bits(message, 1, m);
  for (unsigned c = 0; c < kN; ++c) {
    // A message bit of 1 subtracts 256, half the modulus, which flips the top bit: 10 + 8 - 256
    // wraps to 274, against 18 for a 0 bit.
    const uint16_t x = uint16_t(s.v[c] + kH1 - (m[c] << (kPBits - 1))) & kPMask;
    s.v[c] = uint16_t(x >> (kPBits - kTBits));
  }
  pack_bits(s.v, kTBits, ciphertext.subspan<kVectorPBytes, kPolyTBytes>());
}

// Failure is not reported: any ciphertext of the right length decrypts to some message.
void varlow_cpa_decrypt(std::span<const uint8_t, kSecretKeyBytes> secret_key,
                        std::span<const uint8_t, kCiphertextBytes> ciphertext,
                        std::span<uint8_t, kSeedBytes> message, Scratch& s) {
  for (unsigned i = 0; i < kRank; ++i) {
    unpack_bits(secret_key.subspan(i * kPolyQBytes, kPolyQBytes), kQBits, s.secret[i]);
  }
  unpack_vector_p(ciphertext.first<kVectorPBytes>(), s.rounded);
  inner_product_p(s, s.rounded, s.secret, s.v);
  Poly& cm = s.term;
  unpack_bits(ciphertext.subspan<kVectorPBytes, kPolyTBytes>(), kTBits, cm);
  for (unsigned c = 0; c < kN; ++c) {
    // Scaling cm back to 9 bits and subtracting it leaves about 256 for a 1 bit and about 0 for a
    // 0 bit, plus rounding error. kH2 shifts the result before its top bit is taken, so 200 would
    // read as 0 and 270 as 1.
    const uint16_t x = uint16_t(s.v[c] - (cm[c] << (kPBits - kTBits)) + kH2) & kPMask;
    s.v[c] = uint16_t(x >> (kPBits - 1));
  }
  pack_bits(s.v, 1, message);
}

}  // namespace varlow
