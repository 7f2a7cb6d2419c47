// Dilithium (round 3, version 3.1): key generation, deterministic signing and
// verification (figure 4 of the round-3 document, with the hint computed from
// the low part as in its section 5), for the three parameter sets.
//
// Layouts:
//   public key  [32] rho [k x 320] t1 (10 bits)
//   secret key  [32] rho [32] K [32] tr [l x 32 eta_bits] s1 (eta - s)
//               [k x 32 eta_bits] s2 (eta - s) [k x 416] t0 (2^12 - t0, 13 bits)
//   signature   [32] c~ [l x 32 z_bits] z (gamma1 - z)
//               [omega] hint positions [k] end of each polynomial's positions
#include "oqs/dilithium.h"

#include <algorithm>
#include <array>

#include "common/secret.h"
#include "oqs/dilithium/arith.h"
#include "oqs/dilithium/ntt.h"
#include "oqs/dilithium/poly.h"
#include "varlow_kem/keccak.h"

namespace oqs::dilithium {
namespace {

using VecK = std::array<Poly, kMaxK>;
using VecL = std::array<Poly, kMaxL>;
// A-hat, in the NTT domain. Public: derived from rho.
using Matrix = std::array<VecL, kMaxK>;

constexpr int32_t kT0Base = 1 << (kD - 1);
constexpr unsigned kT1Bits = 10;
constexpr unsigned kT0Bits = 13;
constexpr size_t kMaxW1PackedBytes = kMaxK * 192;

// ExpandA: entry (i, j) from SHAKE-128(rho || j || i).
void expand_a(const Params& p, std::span<const uint8_t, kSeedBytes> rho, Matrix& a) {
  for (unsigned i = 0; i < p.k; ++i) {
    for (unsigned j = 0; j < p.l; ++j) sample_uniform(rho, uint16_t((i << 8) + j), a[i][j]);
  }
}

// out[i] = (row i of A-hat times v-hat), back in the standard domain, |.| < q.
void multiply(const Params& p, const Matrix& a, const VecL& v_hat, VecK& out) {
  for (unsigned i = 0; i < p.k; ++i) {
    out[i].fill(0);
    for (unsigned j = 0; j < p.l; ++j) pointwise_accumulate(out[i], a[i][j], v_hat[j]);
    for (int32_t& c : out[i]) c = reduce32(c);
    inv_ntt_to_mont(out[i]);
  }
}

// True when some coefficient (a representative from reduce32) has |a| >= bound.
bool exceeds(const Poly& a, int32_t bound) {
  for (const int32_t c : a) {
    const int32_t abs = c - ((c >> 31) & (2 * c));
    if (abs >= bound) return true;
  }
  return false;
}

template <int32_t Gamma2>
void decompose_poly(const Poly& w, Poly& high, Poly& low) {
  for (unsigned i = 0; i < kN; ++i) high[i] = decompose<Gamma2>(w[i], low[i]);
}

void decompose_poly(const Params& p, const Poly& w, Poly& high, Poly& low) {
  if (p.gamma2 == kGamma2Low) {
    decompose_poly<kGamma2Low>(w, high, low);
  } else {
    decompose_poly<kGamma2High>(w, high, low);
  }
}

// hint = MakeHint(low, high) per coefficient; returns the number of set hints.
template <int32_t Gamma2>
unsigned make_hints(const Poly& low, const Poly& high, Poly& hint) {
  unsigned set = 0;
  for (unsigned i = 0; i < kN; ++i) {
    hint[i] = make_hint<Gamma2>(low[i], high[i]);
    set += unsigned(hint[i]);
  }
  return set;
}

unsigned make_hints(const Params& p, const Poly& low, const Poly& high, Poly& hint) {
  return p.gamma2 == kGamma2Low ? make_hints<kGamma2Low>(low, high, hint)
                                : make_hints<kGamma2High>(low, high, hint);
}

template <int32_t Gamma2>
void use_hints(Poly& w, const Poly& hint) {
  for (unsigned i = 0; i < kN; ++i) w[i] = use_hint<Gamma2>(w[i], hint[i]);
}

void use_hints(const Params& p, Poly& w, const Poly& hint) {
  if (p.gamma2 == kGamma2Low) {
    use_hints<kGamma2Low>(w, hint);
  } else {
    use_hints<kGamma2High>(w, hint);
  }
}

// The packed high parts w1, k polynomials of w1_bits() bits per coefficient.
std::span<const uint8_t> pack_w1(const Params& p, const VecK& w1,
                                 std::array<uint8_t, kMaxW1PackedBytes>& buf) {
  const size_t n = p.poly_w1_bytes();
  for (unsigned i = 0; i < p.k; ++i) {
    pack_plain(w1[i], p.w1_bits(), std::span<uint8_t>(buf).subspan(i * n, n));
  }
  return std::span<const uint8_t>(buf).first(p.k * n);
}

// c~ = SHAKE-256(mu || w1 packed), the first 32 bytes.
void challenge_seed(std::span<const uint8_t, kCrhBytes> mu, std::span<const uint8_t> w1_packed,
                    std::span<uint8_t, kSeedBytes> out) {
  varlow::KeccakSponge h = varlow::KeccakSponge::shake256();
  h.absorb(mu);
  h.absorb(w1_packed);
  h.squeeze(out);
}

// mu = SHAKE-256(tr || M), 64 bytes.
void message_representative(std::span<const uint8_t, kSeedBytes> tr,
                            std::span<const uint8_t> message, std::span<uint8_t, kCrhBytes> mu) {
  varlow::KeccakSponge h = varlow::KeccakSponge::shake256();
  h.absorb(tr);
  h.absorb(message);
  h.squeeze(mu);
}

}  // namespace

void keypair_derand(const Params& p, std::span<uint8_t> public_key, std::span<uint8_t> secret_key,
                    std::span<const uint8_t, kSeedBytes> seed) {
  struct Work {
    uint8_t expanded[2 * kSeedBytes + kCrhBytes];  // rho || rho' || K
    VecL s1, s1_hat;
    VecK s2, t, t1, t0;
  };
  common::Wiped<Work> w;
  Matrix a;
  varlow::varlow_shake256(w.expanded, seed);
  const std::span<const uint8_t> expanded(w.expanded);
  const auto rho = expanded.subspan<0, kSeedBytes>();
  const auto rho_prime = expanded.subspan<kSeedBytes, kCrhBytes>();
  const auto key = expanded.subspan<kSeedBytes + kCrhBytes, kSeedBytes>();

  expand_a(p, rho, a);
  for (unsigned j = 0; j < p.l; ++j) sample_eta(p.eta, rho_prime, uint16_t(j), w.s1[j]);
  for (unsigned i = 0; i < p.k; ++i) sample_eta(p.eta, rho_prime, uint16_t(p.l + i), w.s2[i]);
  for (unsigned j = 0; j < p.l; ++j) {
    w.s1_hat[j] = w.s1[j];
    ntt(w.s1_hat[j]);
  }
  multiply(p, a, w.s1_hat, w.t);
  for (unsigned i = 0; i < p.k; ++i) {
    for (unsigned n = 0; n < kN; ++n) {
      w.t1[i][n] = power2round(freeze(w.t[i][n] + w.s2[i][n]), w.t0[i][n]);
    }
  }

  // Public key: rho || t1.
  std::copy(rho.begin(), rho.end(), public_key.begin());
  for (unsigned i = 0; i < p.k; ++i) {
    pack_plain(w.t1[i], kT1Bits, public_key.subspan(kSeedBytes + i * kPolyT1Bytes, kPolyT1Bytes));
  }
  // Secret key: rho || K || tr || s1 || s2 || t0, with tr = SHAKE-256(pk).
  std::copy(rho.begin(), rho.end(), secret_key.begin());
  std::copy(key.begin(), key.end(), secret_key.begin() + kSeedBytes);
  varlow::varlow_shake256(secret_key.subspan(2 * kSeedBytes, kSeedBytes),
                          public_key.first(p.public_key_bytes()));
  size_t off = 3 * kSeedBytes;
  const size_t eta_bytes = p.poly_eta_bytes();
  for (unsigned j = 0; j < p.l; ++j, off += eta_bytes) {
    pack_offset(w.s1[j], p.eta, p.eta_bits(), secret_key.subspan(off, eta_bytes));
  }
  for (unsigned i = 0; i < p.k; ++i, off += eta_bytes) {
    pack_offset(w.s2[i], p.eta, p.eta_bits(), secret_key.subspan(off, eta_bytes));
  }
  for (unsigned i = 0; i < p.k; ++i, off += kPolyT0Bytes) {
    pack_offset(w.t0[i], kT0Base, kT0Bits, secret_key.subspan(off, kPolyT0Bytes));
  }
}

void keypair(const Params& p, std::span<uint8_t> public_key, std::span<uint8_t> secret_key) {
  common::SecretArray<kSeedBytes> seed;
  OQS_randombytes(seed.data(), seed.size());
  keypair_derand(p, public_key, secret_key, seed.span());
}

bool sign(const Params& p, std::span<uint8_t> signature, std::span<const uint8_t> message,
          std::span<const uint8_t> secret_key) {
  struct Work {
    uint8_t key_mu[kSeedBytes + kCrhBytes];  // K || mu, hashed together into rho'
    uint8_t rho_prime[kCrhBytes];
    VecL s1, y, z;
    VecK s2, t0, w1, w0, h;
    Poly c;
    std::array<uint8_t, kMaxW1PackedBytes> w1_packed;
  };
  common::Wiped<Work> w;
  Matrix a;
  const auto rho = secret_key.subspan<0, kSeedBytes>();
  const auto tr = secret_key.subspan<2 * kSeedBytes, kSeedBytes>();
  std::copy_n(secret_key.begin() + kSeedBytes, kSeedBytes, w.key_mu);
  size_t off = 3 * kSeedBytes;
  const size_t eta_bytes = p.poly_eta_bytes();
  for (unsigned j = 0; j < p.l; ++j, off += eta_bytes) {
    unpack_offset(secret_key.subspan(off, eta_bytes), p.eta, p.eta_bits(), w.s1[j]);
  }
  for (unsigned i = 0; i < p.k; ++i, off += eta_bytes) {
    unpack_offset(secret_key.subspan(off, eta_bytes), p.eta, p.eta_bits(), w.s2[i]);
  }
  for (unsigned i = 0; i < p.k; ++i, off += kPolyT0Bytes) {
    unpack_offset(secret_key.subspan(off, kPolyT0Bytes), kT0Base, kT0Bits, w.t0[i]);
  }

  const auto mu = std::span<uint8_t>(w.key_mu).subspan<kSeedBytes, kCrhBytes>();
  message_representative(tr, message, mu);
  varlow::varlow_shake256(w.rho_prime, w.key_mu);
  expand_a(p, rho, a);
  for (unsigned j = 0; j < p.l; ++j) ntt(w.s1[j]);
  for (unsigned i = 0; i < p.k; ++i) {
    ntt(w.s2[i]);
    ntt(w.t0[i]);
  }

  const auto c_tilde = signature.first<kSeedBytes>();
  const std::span<uint8_t> z_out = signature.subspan(kSeedBytes, p.l * p.poly_z_bytes());
  const std::span<uint8_t> hint_out = signature.subspan(kSeedBytes + z_out.size(), p.omega + p.k);
  // The mask nonces l * kappa + j are 16 bits wide: kappa stops before they wrap.
  const unsigned attempts = 65536u / p.l;
  for (unsigned kappa = 0; kappa < attempts; ++kappa) {
    for (unsigned j = 0; j < p.l; ++j) {
      sample_gamma1(p.z_bits(), w.rho_prime, uint16_t(p.l * kappa + j), w.y[j]);
      w.z[j] = w.y[j];
      ntt(w.z[j]);
    }
    multiply(p, a, w.z, w.w1);
    for (unsigned i = 0; i < p.k; ++i) {
      for (int32_t& c : w.w1[i]) c = caddq(c);
      decompose_poly(p, w.w1[i], w.w1[i], w.w0[i]);
    }
    challenge_seed(mu, pack_w1(p, w.w1, w.w1_packed), c_tilde);
    sample_in_ball(p.tau, c_tilde, w.c);
    ntt(w.c);

    // z = y + c s1, with ||z|| < gamma1 - beta.
    bool rejected = false;
    for (unsigned j = 0; j < p.l && !rejected; ++j) {
      pointwise_montgomery(w.z[j], w.c, w.s1[j]);
      inv_ntt_to_mont(w.z[j]);
      for (unsigned n = 0; n < kN; ++n) w.z[j][n] = reduce32(w.z[j][n] + w.y[j][n]);
      rejected = exceeds(w.z[j], p.gamma1 - p.beta());
    }
    if (rejected) continue;
    // r0 = LowBits(w - c s2), with ||r0|| < gamma2 - beta.
    for (unsigned i = 0; i < p.k && !rejected; ++i) {
      pointwise_montgomery(w.h[i], w.c, w.s2[i]);
      inv_ntt_to_mont(w.h[i]);
      for (unsigned n = 0; n < kN; ++n) w.w0[i][n] = reduce32(w.w0[i][n] - w.h[i][n]);
      rejected = exceeds(w.w0[i], p.gamma2 - p.beta());
    }
    if (rejected) continue;
    // c t0, with ||c t0|| < gamma2; then the hints for r0 + c t0.
    unsigned hints = 0;
    for (unsigned i = 0; i < p.k && !rejected; ++i) {
      pointwise_montgomery(w.h[i], w.c, w.t0[i]);
      inv_ntt_to_mont(w.h[i]);
      for (int32_t& c : w.h[i]) c = reduce32(c);
      rejected = exceeds(w.h[i], p.gamma2);
      for (unsigned n = 0; n < kN; ++n) w.w0[i][n] += w.h[i][n];
      hints += make_hints(p, w.w0[i], w.w1[i], w.h[i]);
    }
    if (rejected || hints > p.omega) continue;

    const size_t z_bytes = p.poly_z_bytes();
    for (unsigned j = 0; j < p.l; ++j) {
      pack_offset(w.z[j], p.gamma1, p.z_bits(), z_out.subspan(j * z_bytes, z_bytes));
    }
    std::fill(hint_out.begin(), hint_out.end(), uint8_t(0));
    unsigned set = 0;
    for (unsigned i = 0; i < p.k; ++i) {
      for (unsigned n = 0; n < kN; ++n) {
        if (w.h[i][n] != 0) hint_out[set++] = uint8_t(n);
      }
      hint_out[p.omega + i] = uint8_t(set);
    }
    return true;
  }
  std::fill(signature.begin(), signature.end(), uint8_t(0));
  return false;
}

bool verify(const Params& p, std::span<const uint8_t> signature, std::span<const uint8_t> message,
            std::span<const uint8_t> public_key) {
  if (signature.size() != p.signature_bytes() || public_key.size() != p.public_key_bytes()) {
    return false;
  }
  VecL z;
  VecK t1, w, hint;
  Poly c;
  Matrix a;

  // z, with ||z|| < gamma1 - beta.
  const size_t z_bytes = p.poly_z_bytes();
  for (unsigned j = 0; j < p.l; ++j) {
    unpack_offset(signature.subspan(kSeedBytes + j * z_bytes, z_bytes), p.gamma1, p.z_bits(), z[j]);
    if (exceeds(z[j], p.gamma1 - p.beta())) return false;
  }
  // The hints: positions strictly increasing within each polynomial, the end
  // counts non-decreasing and at most omega, unused positions zero. Anything
  // else would give one signature several encodings.
  const std::span<const uint8_t> packed = signature.subspan(kSeedBytes + p.l * z_bytes);
  unsigned begin = 0;
  for (unsigned i = 0; i < p.k; ++i) {
    hint[i].fill(0);
    const unsigned end = packed[p.omega + i];
    if (end < begin || end > p.omega) return false;
    for (unsigned j = begin; j < end; ++j) {
      if (j > begin && packed[j] <= packed[j - 1]) return false;
      hint[i][packed[j]] = 1;
    }
    begin = end;
  }
  for (unsigned j = begin; j < p.omega; ++j) {
    if (packed[j] != 0) return false;
  }

  // mu = SHAKE-256(SHAKE-256(pk) || M).
  std::array<uint8_t, kSeedBytes> tr;
  std::array<uint8_t, kCrhBytes> mu;
  varlow::varlow_shake256(tr, public_key);
  message_representative(tr, message, mu);

  const auto c_tilde = signature.first<kSeedBytes>();
  sample_in_ball(p.tau, c_tilde, c);
  ntt(c);
  expand_a(p, public_key.first<kSeedBytes>(), a);
  for (unsigned j = 0; j < p.l; ++j) ntt(z[j]);
  // w'1 = UseHint(h, A z - c t1 2^d).
  for (unsigned i = 0; i < p.k; ++i) {
    w[i].fill(0);
    for (unsigned j = 0; j < p.l; ++j) pointwise_accumulate(w[i], a[i][j], z[j]);
    unpack_plain(public_key.subspan(kSeedBytes + i * kPolyT1Bytes, kPolyT1Bytes), kT1Bits, t1[i]);
    for (int32_t& t : t1[i]) t <<= kD;
    ntt(t1[i]);
    pointwise_montgomery(t1[i], c, t1[i]);
    for (unsigned n = 0; n < kN; ++n) w[i][n] = reduce32(w[i][n] - t1[i][n]);
    inv_ntt_to_mont(w[i]);
    for (int32_t& x : w[i]) x = caddq(x);
    use_hints(p, w[i], hint[i]);
  }
  std::array<uint8_t, kMaxW1PackedBytes> w1_packed;
  std::array<uint8_t, kSeedBytes> expected;
  challenge_seed(mu, pack_w1(p, w, w1_packed), expected);
  return std::equal(expected.begin(), expected.end(), c_tilde.begin());
}

}  // namespace oqs::dilithium
