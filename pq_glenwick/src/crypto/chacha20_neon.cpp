// ChaCha20 with NEON, 4 blocks at a time, on ARM builds with NEON (the armhf
// toolchain enables it). Lane k of register i is word i of block k.
#if defined(__ARM_NEON)

#include <arm_neon.h>

#include "pq_glenwick/src/crypto/chacha20_core.h"

namespace glenwick::crypto::detail {
namespace {

// The left shift leaves the low N bits zero, and vsri inserts the top N bits of x into exactly
// that gap, so no separate OR is needed. N must lie in 1..31.
template <int N>
inline uint32x4_t rotl(uint32x4_t x) {
  return vsriq_n_u32(vshlq_n_u32(x, N), x, 32 - N);
}
// Rotating by 16 just swaps the two 16-bit halves of each word, which one reversal instruction
// does.
template <>
inline uint32x4_t rotl<16>(uint32x4_t x) {
  return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(x)));
}

// Arguments are assigned and evaluated repeatedly, so pass plain lvalues. The body ends in a
// semicolon, which is why the uses carry none.
#define GLENWICK_QRN(a, b, c, d)    \
  a = vaddq_u32(a, b);              \
  d = rotl<16>(veorq_u32(d, a));    \
  c = vaddq_u32(c, d);              \
  b = rotl<12>(veorq_u32(b, c));    \
  a = vaddq_u32(a, b);              \
  d = rotl<8>(veorq_u32(d, a));     \
  c = vaddq_u32(c, d);              \
  b = rotl<7>(veorq_u32(b, c));

inline void transpose4(uint32x4_t& a0, uint32x4_t& a1, uint32x4_t& a2, uint32x4_t& a3) {
  const uint32x4x2_t t01 = vtrnq_u32(a0, a1);  // [a0_0 a1_0 a0_2 a1_2], [a0_1 a1_1 a0_3 a1_3]
  const uint32x4x2_t t23 = vtrnq_u32(a2, a3);
  // With a0..a3 holding word w..w+3 of blocks 0..3, the low halves of val[0] join to words w..w+3
  // of block 0.
  a0 = vcombine_u32(vget_low_u32(t01.val[0]), vget_low_u32(t23.val[0]));
  a1 = vcombine_u32(vget_low_u32(t01.val[1]), vget_low_u32(t23.val[1]));
  a2 = vcombine_u32(vget_high_u32(t01.val[0]), vget_high_u32(t23.val[0]));
  a3 = vcombine_u32(vget_high_u32(t01.val[1]), vget_high_u32(t23.val[1]));
}

template <bool kXor>
inline void neon_batch(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  uint32x4_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = vdupq_n_u32(st[i]);
  const uint32_t lanes[4] = {0, 1, 2, 3};
  x[12] = vaddq_u32(x[12], vld1q_u32(lanes));
  // The rounds overwrite x[12], so the per-lane start counters are kept for the final addition;
  // st[12] alone would be right only for lane 0.
  const uint32x4_t ctr = x[12];
  for (int r = 0; r < 10; ++r) {
    GLENWICK_QRN(x[0], x[4], x[8], x[12])
    GLENWICK_QRN(x[1], x[5], x[9], x[13])
    GLENWICK_QRN(x[2], x[6], x[10], x[14])
    GLENWICK_QRN(x[3], x[7], x[11], x[15])
    GLENWICK_QRN(x[0], x[5], x[10], x[15])
    GLENWICK_QRN(x[1], x[6], x[11], x[12])
    GLENWICK_QRN(x[2], x[7], x[8], x[13])
    GLENWICK_QRN(x[3], x[4], x[9], x[14])
  }
  for (int i = 0; i < 16; ++i) x[i] = vaddq_u32(x[i], i == 12 ? ctr : vdupq_n_u32(st[i]));
  for (int g = 0; g < 4; ++g) {
    transpose4(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
    for (int k = 0; k < 4; ++k) {
      // For example g = 2, k = 1 gives offset 96: words 8-11 of block 1.
      const int off = 64 * k + 16 * g;
      // Byte loads and stores: no alignment is assumed anywhere.
      uint8x16_t v = vreinterpretq_u8_u32(x[4 * g + k]);
      if constexpr (kXor) v = veorq_u8(v, vld1q_u8(in + off));
      vst1q_u8(out + off, v);
    }
  }
}

void neon_stream(const uint32_t st[16], uint8_t* ks) { neon_batch<false>(st, nullptr, ks); }
void neon_xor(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  neon_batch<true>(st, in, out);
}

// The 4 must equal the lane count, because the driver advances the counter by it.
constexpr ChaChaBatch kNeonBatch{4, neon_stream, neon_xor};

}  // namespace

// With no narrower batch, a remainder of three blocks computes four and drops one.
void chacha20_xor_neon(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                       uint8_t* out, size_t len) {
  chacha20_xor_batched(kNeonBatch, nullptr, state, block0, in, out, len);
}

}  // namespace glenwick::crypto::detail

#undef GLENWICK_QRN
#endif  // __ARM_NEON
