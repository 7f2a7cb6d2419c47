// The minimal polynomial y^96 + sum a_c y^c of f solves sum a_c f^c = f^96,
// 96 linear equations (one per coefficient of GF(2^13)[y] / F) in 96
// unknowns. The powers f^c are held bitsliced with the coefficient index in
// the lanes, so equation k is lane k and unknown c is the vector of f^c: one
// multiplication then updates all equations of a column, and Gauss-Jordan
// elimination costs about 96^2 / 2 multiplications of two-word vectors.
// The solution is unique, so it matches any other correct elimination.
#include "oqs/mceliece460896/goppa_polynomial.h"

#include <memory>

#include "common/secret.h"

namespace oqs::mceliece460896 {
namespace {

// An element of GF(2^13)[y] / F: coefficient k in lane k of v[k / 64].
struct Poly {
  GfVec v[2];
};

// Folds lanes 96..191 of one plane (three words) back below y^96 with
// y^96 = y^10 + y^9 + y^6 + 1; the first fold can reach lane 105, the second
// cannot pass 96.
void reduce_lanes(uint64_t w[3]) {
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t u0 = (w[1] >> 32) | (w[2] << 32);  // lanes 96..159
    const uint64_t u1 = w[2] >> 32;                   // lanes 160..191
    w[1] &= 0xFFFFFFFFull;
    w[2] = 0;
    w[0] ^= u0;
    w[1] ^= u1;
    for (unsigned s : {6u, 9u, 10u}) {
      w[0] ^= u0 << s;
      w[1] ^= (u1 << s) | (u0 >> (64 - s));
    }
  }
}

// out = a * b mod F.
void mul_mod(Poly& out, const Poly& a, const Poly& b) {
  struct Scratch {
    uint64_t acc[2 * kM - 1][3];
    uint64_t shifted[kM][3];
    uint64_t a_lane[kM];
    uint64_t t[2 * kM - 1];
    uint64_t planes[3][kM];
    ~Scratch() { common::secure_wipe(this, sizeof *this); }
  } s{};
  for (unsigned i = 0; i < kT; ++i) {
    // b moved up by i lanes (i is public).
    for (int l = 0; l < kM; ++l) {
      const uint64_t lo = b.v[0].p[l], hi = b.v[1].p[l];
      if (i == 0) {
        s.shifted[l][0] = lo, s.shifted[l][1] = hi, s.shifted[l][2] = 0;
      } else if (i < 64) {
        s.shifted[l][0] = lo << i;
        s.shifted[l][1] = (hi << i) | (lo >> (64 - i));
        s.shifted[l][2] = hi >> (64 - i);
      } else {
        const unsigned j = i - 64;
        s.shifted[l][0] = 0;
        s.shifted[l][1] = lo << j;
        s.shifted[l][2] = (hi << j) | (j ? lo >> (64 - j) : 0);
      }
    }
    for (int k = 0; k < kM; ++k) s.a_lane[k] = bit_mask(a.v[i / 64].p[k], i % 64);
    for (int k = 0; k < kM; ++k) {
      for (int l = 0; l < kM; ++l) {
        for (int w = 0; w < 3; ++w) s.acc[k + l][w] ^= s.a_lane[k] & s.shifted[l][w];
      }
    }
  }
  for (int w = 0; w < 3; ++w) {
    for (int k = 0; k < 2 * kM - 1; ++k) s.t[k] = s.acc[k][w];
    vec_reduce(s.planes[w], s.t);
  }
  for (int k = 0; k < kM; ++k) {
    uint64_t* lanes = s.shifted[k];  // reused: three words per plane
    for (int w = 0; w < 3; ++w) lanes[w] = s.planes[w][k];
    reduce_lanes(lanes);
    out.v[0].p[k] = lanes[0];
    out.v[1].p[k] = lanes[1];
  }
}

// Lane i to lane 2i for the 32 lanes of x.
uint64_t spread32(uint64_t x) {
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}

// out = a^2 mod F: squaring is linear in characteristic 2, a^2 = sum a_i^2 y^2i.
void sq_mod(Poly& out, const Poly& a) {
  GfVec sq[2];
  uint64_t lanes[3];
  vec_sq(sq[0], a.v[0]);
  vec_sq(sq[1], a.v[1]);
  for (int k = 0; k < kM; ++k) {
    lanes[0] = spread32(sq[0].p[k] & 0xFFFFFFFFull);
    lanes[1] = spread32(sq[0].p[k] >> 32);
    lanes[2] = spread32(sq[1].p[k] & 0xFFFFFFFFull);
    reduce_lanes(lanes);
    out.v[0].p[k] = lanes[0];
    out.v[1].p[k] = lanes[1];
  }
  common::secure_wipe(sq, sizeof sq);
  common::secure_wipe(lanes, sizeof lanes);
}

// Lanes above j (j < 96) of word w.
uint64_t lanes_above(unsigned j, unsigned w) {
  const unsigned first = j + 1;  // first lane wanted
  if (first >= 64 * (w + 1)) return 0;
  if (first <= 64 * w) return ~uint64_t(0);
  return ~((uint64_t(1) << (first - 64 * w)) - 1);
}

}  // namespace

bool goppa_polynomial(Gf out[kT], const Gf f[kT]) {
  struct State {
    Poly col[kT + 1];  // col[c] = f^c
    Poly pivot_col;
    GfVec prod;
    ~State() { common::secure_wipe(this, sizeof *this); }
  };
  auto s = std::make_unique<State>();

  vec_set_lane(s->col[0].v[0], 0, 1);
  for (unsigned i = 0; i < kT; ++i) vec_set_lane(s->col[1].v[i / 64], i % 64, f[i] & kGfMask);
  for (size_t c = 2; c <= kT; ++c) {
    if (c % 2 == 0) {
      sq_mod(s->col[c], s->col[c / 2]);
    } else {
      mul_mod(s->col[c], s->col[c - 1], s->col[1]);
    }
  }

  uint64_t singular = 0;
  for (unsigned j = 0; j < kT; ++j) {
    const unsigned jw = j / 64, jb = j % 64;
    // When equation j has no x_j term, add the first later equation that has
    // one (found with word arithmetic, not by searching).
    uint64_t nz[2] = {~vec_zero_lanes(s->col[j].v[0]), ~vec_zero_lanes(s->col[j].v[1])};
    const uint64_t need = ~bit_mask(nz[jw], jb);
    const uint64_t cand0 = nz[0] & lanes_above(j, 0);
    const uint64_t cand1 = nz[1] & lanes_above(j, 1);
    const uint64_t sel0 = (cand0 & (0 - cand0)) & need;
    const uint64_t sel1 = (cand1 & (0 - cand1)) & (nonzero(cand0) - 1) & need;
    for (size_t c = j; c <= kT; ++c) {
      for (int k = 0; k < kM; ++k) {
        const uint64_t bit = nonzero((s->col[c].v[0].p[k] & sel0) | (s->col[c].v[1].p[k] & sel1));
        s->col[c].v[jw].p[k] ^= bit << jb;
      }
    }

    // Scale equation j so that its x_j coefficient is 1.
    const Gf pivot = vec_lane(s->col[j].v[jw], jb);
    singular |= 1 ^ nonzero(pivot);
    const Gf inv = gf_inv(pivot);
    for (size_t c = j; c <= kT; ++c) {
      const Gf scaled = gf_mul(vec_lane(s->col[c].v[jw], jb), inv);
      for (int k = 0; k < kM; ++k) {
        uint64_t& p = s->col[c].v[jw].p[k];
        p = (p & ~(uint64_t(1) << jb)) | (uint64_t((scaled >> k) & 1) << jb);
      }
    }

    // Clear x_j from every other equation: column c minus (column j without
    // its lane j) times the lane j entry of column c.
    s->pivot_col = s->col[j];
    for (int k = 0; k < kM; ++k) s->pivot_col.v[jw].p[k] &= ~(uint64_t(1) << jb);
    for (size_t c = j + 1; c <= kT; ++c) {
      const GfVec factor = vec_broadcast(vec_lane(s->col[c].v[jw], jb));
      for (int w = 0; w < 2; ++w) {
        vec_mul(s->prod, s->pivot_col.v[w], factor);
        vec_add(s->col[c].v[w], s->prod);
      }
    }
  }
  // Whether this seed fails is all that leaves the constant-time part, as in
  // the reference; the seed is then discarded.
  if (declassify(singular) != 0) return false;
  for (unsigned k = 0; k < kT; ++k) out[k] = vec_lane(s->col[kT].v[k / 64], k % 64);
  return true;
}

}  // namespace oqs::mceliece460896
