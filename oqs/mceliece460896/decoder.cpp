// Decoding as in Chou's "McBits revisited": nothing is indexed by support
// position. The received word is moved into field order by the inverse Benes
// network, the Goppa syndrome sum_x r(x) x^j / g(x)^2 (j < 2t) is one
// transposed additive FFT, Berlekamp-Massey gives the locator, one forward
// FFT evaluates it at every field element, and the forward network moves the
// roots back into code order. The result is checked as the submission's
// reference decoder does: weight exactly t, and the same 2t syndromes.
#include "oqs/mceliece460896/decoder.h"

#include "common/secret.h"
#include "oqs/mceliece460896/benes.h"
#include "oqs/mceliece460896/fft.h"

namespace oqs::mceliece460896 {
namespace {

// The sum of all 64 lanes.
Gf lane_sum(const GfVec& v) {
  Gf s = 0;
  for (int k = 0; k < kM; ++k) s |= Gf(parity64(v.p[k]) << k);
  return s;
}

// Moves lanes 0..96 of a two-vector polynomial up by one lane; what passes
// lane 96 is dropped.
void shift_up(GfVec v[2]) {
  constexpr uint64_t kLanes64To96 = (uint64_t(1) << 33) - 1;
  for (int k = 0; k < kM; ++k) {
    v[1].p[k] = ((v[1].p[k] << 1) | (v[0].p[k] >> 63)) & kLanes64To96;
    v[0].p[k] <<= 1;
  }
}

struct DecodeState {
  BitVec bits[2];      // received word / support indicator, then the error vector
  GfVec goppa[2];
  GfVec inv_g2[kFftVecs];  // 1 / g(x)^2 at every field element
  GfVec work[kFftVecs];
  GfVec syn[4], syn_e[4];
  GfVec locator[2];
  ~DecodeState() { common::secure_wipe(this, sizeof *this); }
};

}  // namespace

void berlekamp_massey(GfVec locator[2], const GfVec syn[3]) {
  struct State {
    GfVec c[2], b[2], t[2], window[2], prod[2], factor;
    ~State() { common::secure_wipe(this, sizeof *this); }
  } s{};
  vec_set_lane(s.c[0], 0, 1);  // C = 1
  vec_set_lane(s.b[0], 1, 1);  // B = x
  // window lane i holds s_(N - i): the syndromes the discrepancy pairs with C_i.
  vec_set_lane(s.window[0], 0, vec_lane(syn[0], 0));
  uint32_t length = 0;  // L, the current connection polynomial's length
  Gf b = 1;             // the discrepancy when B was last replaced

  for (uint32_t n = 0; n < 2 * kT; ++n) {
    vec_mul(s.prod[0], s.c[0], s.window[0]);
    vec_mul(s.prod[1], s.c[1], s.window[1]);
    vec_add(s.prod[0], s.prod[1]);
    const Gf d = lane_sum(s.prod[0]);

    // Lengthen (replace B) when d != 0 and 2L <= N.
    const uint32_t d_nonzero = (0 - uint32_t(d)) >> 31;
    const uint32_t long_enough = 1 ^ (uint32_t(int32_t(n) - 2 * int32_t(length)) >> 31);
    const uint32_t grow32 = 0 - (d_nonzero & long_enough);
    const uint64_t grow = 0 - uint64_t(d_nonzero & long_enough);

    // C -= (d / b) B; with d = 0 the factor is 0.
    s.factor = vec_broadcast(gf_mul(d, gf_inv(b)));
    for (int h = 0; h < 2; ++h) {
      s.t[h] = s.c[h];
      vec_mul(s.prod[h], s.b[h], s.factor);
      vec_add(s.c[h], s.prod[h]);
    }
    length = (length & ~grow32) | ((n + 1 - length) & grow32);
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < kM; ++k) s.b[h].p[k] ^= (s.b[h].p[k] ^ s.t[h].p[k]) & grow;
    }
    b = Gf((b & ~grow32) | (d & grow32));

    shift_up(s.b);
    shift_up(s.window);
    if (n + 1 < 2 * kT) {
      const Gf next = vec_lane(syn[(n + 1) / 64], (n + 1) % 64);
      vec_set_lane(s.window[0], 0, next);
    }
  }

  // Coefficient i of x^t C(1/x) is C_(t - i).
  locator[0] = GfVec{};
  locator[1] = GfVec{};
  for (unsigned i = 0; i <= kT; ++i) {
    const unsigned from = unsigned(kT) - i;
    vec_set_lane(locator[i / 64], i % 64, vec_lane(s.c[from / 64], from % 64));
  }
}

uint64_t decode(uint8_t e[kErrorBytes], const uint8_t goppa[kGoppaBytes],
                const uint8_t cond[kControlBytes], const uint8_t c0[kSyndromeBytes]) {
  DecodeState s{};

  // The received word is c0 followed by zeros; the support is positions < n.
  BitVec& r = s.bits[0];
  BitVec& support = s.bits[1];
  for (size_t w = 0; w < kSyndromeBytes / 8; ++w) r[w] = load_le64(c0 + 8 * w);
  r[kSyndromeBytes / 8] = load_le32(c0 + kSyndromeBytes / 8 * 8);
  for (size_t w = 0; w < kN / 64; ++w) support[w] = ~uint64_t(0);
  benes_apply(s.bits, cond, /*inverse=*/true);

  for (unsigned i = 0; i < kT; ++i) {
    const Gf coefficient = Gf((goppa[2 * i] | goppa[2 * i + 1] << 8) & kGfMask);
    vec_set_lane(s.goppa[i / 64], i % 64, coefficient);
  }
  vec_set_lane(s.goppa[kT / 64], kT % 64, 1);
  fft(s.work, s.goppa);
  for (size_t v = 0; v < kFftVecs; ++v) {
    vec_sq(s.work[v], s.work[v]);
    vec_inv(s.inv_g2[v], s.work[v]);
  }

  for (size_t v = 0; v < kFftVecs; ++v) {
    s.work[v] = s.inv_g2[v];
    vec_and(s.work[v], r[v]);
  }
  fft_transposed(s.syn, s.work);
  berlekamp_massey(s.locator, s.syn);
  fft(s.work, s.locator);

  // The roots on the support: the error vector in field order.
  BitVec& err = s.bits[0];
  uint64_t weight = 0;
  for (size_t v = 0; v < kFftVecs; ++v) {
    err[v] = vec_zero_lanes(s.work[v]) & support[v];
    weight += popcount64(err[v]);
  }
  for (size_t v = 0; v < kFftVecs; ++v) {
    s.work[v] = s.inv_g2[v];
    vec_and(s.work[v], err[v]);
  }
  fft_transposed(s.syn_e, s.work);
  uint64_t diff = 0;
  for (int v = 0; v < 3; ++v) {
    for (int k = 0; k < kM; ++k) diff |= s.syn[v].p[k] ^ s.syn_e[v].p[k];
  }

  benes_apply(std::span<BitVec>(&err, 1), cond, /*inverse=*/false);
  for (size_t w = 0; w < kN / 64; ++w) store_le64(e + 8 * w, err[w]);

  const uint64_t ok = (1 ^ nonzero(weight ^ kT)) & (1 ^ nonzero(diff));
  return 0 - ok;
}

}  // namespace oqs::mceliece460896
