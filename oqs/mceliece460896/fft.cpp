// The transform splits f into two halves with the Taylor expansion at x^2 + x,
// f(x) = f0(x^2 + x) + x f1(x^2 + x), after scaling the evaluation basis so
// that its last element is 1; x and x + 1 share x^2 + x, so one evaluation of
// f0 and f1 on a subspace of half the size gives f on both. After seven (or,
// transposed, eight) halvings every polynomial is a constant, and the results
// are combined back with one multiplication per pair of points
// ("butterflies").
//
// Coefficient layout, top down: at recursion level l, coefficient j of the
// (l-bit) polynomial number P sits in lane (j << l) | P, so one masked shift
// per plane performs a Taylor step for all polynomials of a level at once.
// Value layout, bottom up: at level l the bit i of P (which half was taken at
// level i) is bit 12 - i of the position, so every level's butterflies pair
// positions one fixed distance apart and all run in place.
//
// All constants depend on the basis only and are computed by the compiler.
#include "oqs/mceliece460896/fft.h"

#include <array>

#include "common/secret.h"

namespace oqs::mceliece460896 {
namespace {

constexpr int kLevels = 8;  // the transposed transform's depth (256 sums)

struct Constants {
  // Butterfly multipliers of levels 0..6 (level l has 2^(6-l) vectors from
  // offset 2^(6-l) - 1); level 7's 32 multipliers in the low lanes of [127].
  std::array<GfVec, 128> butterfly{};
  // scale[l][v], lane p: s_l^(((64 v + p) >> l)), where s_l is the basis
  // element level l scales to 1.
  std::array<std::array<GfVec, 4>, kLevels> scale{};
};

constexpr size_t butterfly_offset(int level) { return (size_t(1) << (6 - level)) - 1; }

constexpr Constants make_constants() {
  Constants c{};
  // Level 0 evaluates on the basis x^12, x^11, ..., x, 1: bit i of a position
  // selects x^(12 - i), which is what makes position x hold bitrev13(x).
  std::array<Gf, kM> basis{};
  for (int i = 0; i < kM; ++i) basis[i] = Gf(1u << (kM - 1 - i));
  for (int level = 0; level < kLevels; ++level) {
    const int m = kM - level;  // dimension of this level's subspace
    const Gf last = basis[m - 1];
    const Gf last_inv = gf_inv(last);
    std::array<Gf, kM> gamma{};
    for (int i = 0; i < m - 1; ++i) gamma[i] = gf_mul(basis[i], last_inv);

    // alpha_a = sum of gamma_i over the set bits i of a, a < 2^(m-1).
    const size_t count = size_t(1) << (m - 1);
    const size_t per_vec = count < 64 ? count : 64;
    for (size_t a = 0; a < count; ++a) {
      Gf alpha = 0;
      for (int i = 0; i < m - 1; ++i) alpha ^= Gf(((a >> i) & 1) ? gamma[i] : 0);
      const size_t vec = level < 7 ? butterfly_offset(level) + a / per_vec : 127;
      vec_set_lane(c.butterfly[vec], unsigned(a % per_vec), alpha);
    }

    // Powers of the scale factor for every coefficient position.
    std::array<Gf, 256> powers{};
    powers[0] = 1;
    for (size_t j = 1; j < 256; ++j) powers[j] = gf_mul(powers[j - 1], last);
    for (size_t p = 0; p < 256; ++p) {
      vec_set_lane(c.scale[level][p / 64], unsigned(p % 64), powers[p >> level]);
    }

    // The next level's basis: delta_i = gamma_i^2 + gamma_i.
    for (int i = 0; i < m - 1; ++i) basis[i] = Gf(gf_sq(gamma[i]) ^ gamma[i]);
  }
  return c;
}

constexpr Constants kConstants = make_constants();

// Lanes whose bits (h + 1, h) are (hi, lo), for h <= 4.
constexpr uint64_t lane_pattern(int h, unsigned hi, unsigned lo) {
  uint64_t m = 0;
  for (unsigned l = 0; l < 64; ++l) {
    if (((l >> (h + 1)) & 1) == hi && ((l >> h) & 1) == lo) m |= uint64_t(1) << l;
  }
  return m;
}

constexpr uint64_t kLow32 = 0x00000000FFFFFFFFull;
constexpr uint64_t kHigh32 = 0xFFFFFFFF00000000ull;

constexpr unsigned bitrev(unsigned v, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}

// One Taylor step for blocks of 2^h positions: with blocks b0 b1 b2 b3 of
// every group of four, b2 ^= b3 then b1 ^= b2 (f = r + (x^2 + x)^tau q);
// transposed, b2 ^= b1 then b3 ^= b2.
template <bool kTransposed>
void taylor_step(GfVec* c, size_t vecs, int h) {
  if (h <= 4) {
    const uint64_t first = kTransposed ? lane_pattern(h, 0, 1) : lane_pattern(h, 1, 1);
    const uint64_t second = lane_pattern(h, 1, 0);
    const unsigned s = 1u << h;
    for (size_t v = 0; v < vecs; ++v) {
      for (int k = 0; k < kM; ++k) {
        uint64_t w = c[v].p[k];
        w ^= kTransposed ? (w & first) << s : (w & first) >> s;
        w ^= kTransposed ? (w & second) << s : (w & second) >> s;
        c[v].p[k] = w;
      }
    }
  } else if (h == 5) {  // bit 6 picks the vector, bit 5 the half
    for (size_t v = 0; v < vecs; v += 2) {
      for (int k = 0; k < kM; ++k) {
        uint64_t& even = c[v].p[k];
        uint64_t& odd = c[v + 1].p[k];
        if constexpr (kTransposed) {
          odd ^= (even & kHigh32) >> 32;
          odd ^= (odd & kLow32) << 32;
        } else {
          odd ^= (odd & kHigh32) >> 32;
          even ^= (odd & kLow32) << 32;
        }
      }
    }
  } else if constexpr (kTransposed) {  // h == 6, four vectors
    vec_add(c[2], c[1]);
    vec_add(c[3], c[2]);
  } else {
    vec_add(c[2], c[3]);
    vec_add(c[1], c[2]);
  }
}

// Scaling by s_l^j and the Taylor expansion of every polynomial of level l,
// whose polynomials have 2^(depth - l) coefficients.
void split_level(GfVec* c, size_t vecs, int depth, int level) {
  if (level > 0) {
    for (size_t v = 0; v < vecs; ++v) vec_mul(c[v], c[v], kConstants.scale[level][v]);
  }
  for (int u = depth - level - 2; u >= 0; --u) taylor_step<false>(c, vecs, u + level);
}

void split_level_transposed(GfVec* c, size_t vecs, int depth, int level) {
  for (int u = 0; u <= depth - level - 2; ++u) taylor_step<true>(c, vecs, u + level);
  if (level > 0) {
    for (size_t v = 0; v < vecs; ++v) vec_mul(c[v], c[v], kConstants.scale[level][v]);
  }
}

}  // namespace

void fft(GfVec out[kFftVecs], const GfVec coeffs[2]) {
  constexpr int kDepth = 7;
  GfVec c[2] = {coeffs[0], coeffs[1]};
  for (int level = 0; level < kDepth; ++level) split_level(c, 2, kDepth, level);

  // Level 7: polynomial P is the constant in lane P; its 64 points are the
  // vector bitrev7(P).
  for (unsigned P = 0; P < 128; ++P) {
    GfVec& o = out[bitrev(P, kDepth)];
    for (int k = 0; k < kM; ++k) o.p[k] = bit_mask(c[P / 64].p[k], P % 64);
  }

  GfVec t;
  for (int level = kDepth - 1; level >= 0; --level) {
    const size_t d = size_t(1) << (6 - level);  // pair distance in vectors
    const GfVec* tw = &kConstants.butterfly[butterfly_offset(level)];
    for (size_t v = 0; v < kFftVecs; v += 2 * d) {
      for (size_t j = 0; j < d; ++j) {
        vec_mul(t, tw[j], out[v + j + d]);
        vec_add(out[v + j], t);
        vec_add(out[v + j + d], out[v + j]);
      }
    }
  }
  common::secure_wipe(c, sizeof c);
  common::secure_wipe(&t, sizeof t);
}

void fft_transposed(GfVec sums[4], GfVec in[kFftVecs]) {
  // Transposed butterflies, top level first: (y0, y1) -> (y0 + y1, y1 + a (y0 + y1)).
  GfVec t;
  for (int level = 0; level < 7; ++level) {
    const size_t d = size_t(1) << (6 - level);
    const GfVec* tw = &kConstants.butterfly[butterfly_offset(level)];
    for (size_t v = 0; v < kFftVecs; v += 2 * d) {
      for (size_t j = 0; j < d; ++j) {
        vec_add(in[v + j], in[v + j + d]);
        vec_mul(t, tw[j], in[v + j]);
        vec_add(in[v + j + d], t);
      }
    }
  }
  // Level 7 pairs the two halves of each vector.
  const GfVec& tw7 = kConstants.butterfly[127];
  for (size_t v = 0; v < kFftVecs; ++v) {
    for (int k = 0; k < kM; ++k) in[v].p[k] ^= in[v].p[k] >> 32;
    vec_mul(t, tw7, in[v]);
    for (int k = 0; k < kM; ++k) in[v].p[k] ^= t.p[k] << 32;
  }

  // Level 8: each constant polynomial collects the sum of its 32 points, the
  // half vector (2v + half) of polynomial bitrev8(2v + half).
  for (int v = 0; v < 4; ++v) sums[v] = GfVec{};
  for (unsigned v = 0; v < kFftVecs; ++v) {
    const unsigned lo = bitrev(2 * v, kLevels), hi = bitrev(2 * v + 1, kLevels);
    for (int k = 0; k < kM; ++k) {
      uint64_t w = in[v].p[k];
      w ^= w >> 16;
      w ^= w >> 8;
      w ^= w >> 4;
      w ^= w >> 2;
      w ^= w >> 1;  // bit 0: parity of lanes 0..31, bit 32: of lanes 32..63
      sums[lo / 64].p[k] |= (w & 1) << (lo % 64);
      sums[hi / 64].p[k] |= ((w >> 32) & 1) << (hi % 64);
    }
  }

  for (int level = kLevels - 1; level >= 0; --level) split_level_transposed(sums, 4, kLevels, level);
  common::secure_wipe(&t, sizeof t);
}

}  // namespace oqs::mceliece460896
