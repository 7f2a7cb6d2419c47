// ChaCha20 with SSE2 (4 blocks at a time; part of every x86_64 CPU), AVX2
// (8 blocks at a time; chosen at run time) and AVX-512 (16 blocks at a time in
// 512-bit registers, and 8 in 256-bit ones with AVX-512's one-instruction
// rotations; chosen at run time). Each vector lane runs one block: register i
// holds word i of every block, and a transpose at the end turns the lanes
// back into consecutive 64-byte blocks.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "common/secret.h"
#include "pq_glenwick/src/crypto/chacha20_core.h"

namespace glenwick::crypto::detail {
namespace {

// ---- SSE2, 4 blocks ----

template <int N>
inline __m128i rotl4(__m128i x) {
  // SSE2 has no rotate instruction, so two shifts are combined. N must be 1..31.
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}
template <>
inline __m128i rotl4<16>(__m128i x) {
  // 0xB1 selects 16-bit units 1, 0, 3, 2, swapping the halves of each word, first in the low two
  // words and then in the high two.
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
}

// One quarter round on four blocks at once. It assigns to its arguments and supplies its own final
// semicolon, so call it with plain lvalues and no semicolon.
#define GLENWICK_QR4(a, b, c, d)           \
  a = _mm_add_epi32(a, b);                 \
  d = rotl4<16>(_mm_xor_si128(d, a));      \
  c = _mm_add_epi32(c, d);                 \
  b = rotl4<12>(_mm_xor_si128(b, c));      \
  a = _mm_add_epi32(a, b);                 \
  d = rotl4<8>(_mm_xor_si128(d, a));       \
  c = _mm_add_epi32(c, d);                 \
  b = rotl4<7>(_mm_xor_si128(b, c));

// Transposes a0..a3 (word w of blocks 0..3 in lanes) so that ak holds words
// w..w+3 of block k.
inline void transpose4(__m128i& a0, __m128i& a1, __m128i& a2, __m128i& a3) {
  // t0 becomes a0_0 a1_0 a0_1 a1_1 and t1 the same for a2 and a3. Joining their low 64-bit halves
  // gives block 0 and their high halves block 1; t2 and t3 do likewise for blocks 2 and 3.
  const __m128i t0 = _mm_unpacklo_epi32(a0, a1);
  const __m128i t1 = _mm_unpacklo_epi32(a2, a3);
  const __m128i t2 = _mm_unpackhi_epi32(a0, a1);
  const __m128i t3 = _mm_unpackhi_epi32(a2, a3);
  a0 = _mm_unpacklo_epi64(t0, t1);
  a1 = _mm_unpackhi_epi64(t0, t1);
  a2 = _mm_unpacklo_epi64(t2, t3);
  a3 = _mm_unpackhi_epi64(t2, t3);
}

template <bool kXor>
inline void sse2_batch(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  __m128i x[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm_set1_epi32(static_cast<int>(st[i]));
  // Lane k runs counter st[12] + k, so a start of 7 yields blocks 7, 8, 9 and 10. The addition
  // wraps at 32 bits with no carry into the nonce words.
  x[12] = _mm_add_epi32(x[12], _mm_setr_epi32(0, 1, 2, 3));
  // Saved before the rounds destroy x[12], because the final addition needs each lane's own start
  // counter.
  const __m128i ctr = x[12];
  for (int r = 0; r < 10; ++r) {
    // The first four uses work on columns, the last four on diagonals. The uses within each group
    // touch disjoint registers, so their order inside a group does not matter.
    GLENWICK_QR4(x[0], x[4], x[8], x[12])
    GLENWICK_QR4(x[1], x[5], x[9], x[13])
    GLENWICK_QR4(x[2], x[6], x[10], x[14])
    GLENWICK_QR4(x[3], x[7], x[11], x[15])
    GLENWICK_QR4(x[0], x[5], x[10], x[15])
    GLENWICK_QR4(x[1], x[6], x[11], x[12])
    GLENWICK_QR4(x[2], x[7], x[8], x[13])
    GLENWICK_QR4(x[3], x[4], x[9], x[14])
  }
  for (int i = 0; i < 16; ++i) {
    x[i] = _mm_add_epi32(x[i], i == 12 ? ctr : _mm_set1_epi32(static_cast<int>(st[i])));
  }
  for (int g = 0; g < 4; ++g) {
    transpose4(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
    for (int k = 0; k < 4; ++k) {
      // Group g supplies bytes 16g to 16g + 15 of each block: g = 3, k = 2 lands at 176, words
      // 12-15 of block 2.
      const size_t off = 64 * k + 16 * g;
      __m128i v = x[4 * g + k];
      // When kXor is false, in is null and must not be read. When it is true, each load precedes
      // the store at the same offset, which lets in and out be the same pointer.
      if constexpr (kXor) {
        v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), v);
    }
  }
}

void sse2_stream(const uint32_t st[16], uint8_t* ks) { sse2_batch<false>(st, nullptr, ks); }
void sse2_xor(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  sse2_batch<true>(st, in, out);
}

// The block count must match the lanes filled by sse2_batch, as the driver steps the counter and
// the data pointers by it.
constexpr ChaChaBatch kSse2Batch{4, sse2_stream, sse2_xor};

// ---- AVX2, 8 blocks ----

#define GLENWICK_AVX2 __attribute__((target("avx2")))

// A rotation by 16 moves whole bytes, so one shuffle does it. Word 0x11223344 lies in memory as 44
// 33 22 11; picking bytes 2, 3, 0, 1 gives 22 11 44 33, which is 0x33441122. The mask is written
// twice because the shuffle works within each 128-bit half.
GLENWICK_AVX2 inline __m256i rot16_8(__m256i x) {
  const __m256i m = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0,
                                     1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(x, m);
}
// Picking bytes 3, 0, 1, 2 turns 0x11223344 into 0x22334411, a left rotation by 8.
GLENWICK_AVX2 inline __m256i rot8_8(__m256i x) {
  const __m256i m = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1,
                                     2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  return _mm256_shuffle_epi8(x, m);
}
// Rotations by 12 and 7 cross byte borders, so a byte shuffle cannot do them and shifts are used
// instead.
GLENWICK_AVX2 inline __m256i rot12_8(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, 12), _mm256_srli_epi32(x, 20));
}
GLENWICK_AVX2 inline __m256i rot7_8(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, 7), _mm256_srli_epi32(x, 25));
}

// The same steps as GLENWICK_QR4 on eight lanes, with the same rule about lvalue arguments and the
// built-in semicolon.
#define GLENWICK_QR8(a, b, c, d)         \
  a = _mm256_add_epi32(a, b);            \
  d = rot16_8(_mm256_xor_si256(d, a));   \
  c = _mm256_add_epi32(c, d);            \
  b = rot12_8(_mm256_xor_si256(b, c));   \
  a = _mm256_add_epi32(a, b);            \
  d = rot8_8(_mm256_xor_si256(d, a));    \
  c = _mm256_add_epi32(c, d);            \
  b = rot7_8(_mm256_xor_si256(b, c));

// Per 128-bit half: ak holds words w..w+3 of block k (low half) and of block
// k + 4 (high half).
GLENWICK_AVX2 inline void transpose8(__m256i& a0, __m256i& a1, __m256i& a2, __m256i& a3) {
  // The unpack instructions do not cross 128-bit halves, which is why blocks k and k + 4 end up
  // sharing a register and finish8 has to separate them.
  const __m256i t0 = _mm256_unpacklo_epi32(a0, a1);
  const __m256i t1 = _mm256_unpacklo_epi32(a2, a3);
  const __m256i t2 = _mm256_unpackhi_epi32(a0, a1);
  const __m256i t3 = _mm256_unpackhi_epi32(a2, a3);
  a0 = _mm256_unpacklo_epi64(t0, t1);
  a1 = _mm256_unpackhi_epi64(t0, t1);
  a2 = _mm256_unpacklo_epi64(t2, t3);
  a3 = _mm256_unpackhi_epi64(t2, t3);
}

// The offset applies to both buffers, so input and output stay in step. Without kXor, in is null
// and unused.
template <bool kXor>
GLENWICK_AVX2 inline void store32(uint8_t* out, const uint8_t* in, size_t off, __m256i v) {
  if constexpr (kXor) {
    v = _mm256_xor_si256(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + off)));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + off), v);
}

// An 8-block batch's start: word i of every block in x[i], the block
// counters counting up; returns them.
GLENWICK_AVX2 inline __m256i start8(const uint32_t st[16], __m256i x[16]) {
  for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(st[i]));
  x[12] = _mm256_add_epi32(x[12], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  // The caller must keep this value and pass it to finish8, since the rounds overwrite x[12].
  return x[12];
}

// An 8-block batch's end: the input added back (`ctr` the counters), the
// lanes turned into consecutive blocks and stored (XORed with `in`).
template <bool kXor>
GLENWICK_AVX2 inline void finish8(const uint32_t st[16], __m256i x[16], __m256i ctr,
                                  const uint8_t* in, uint8_t* out) {
  for (int i = 0; i < 16; ++i) {
    // Word 12 is the only input word that differs between lanes, so the others can be broadcast
    // from st again.
    x[i] = _mm256_add_epi32(x[i], i == 12 ? ctr : _mm256_set1_epi32(static_cast<int>(st[i])));
  }
  for (int g = 0; g < 4; ++g) transpose8(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
  for (int k = 0; k < 4; ++k) {
    // Words 0-7 of block k are group 0 and group 1 of x[k], low halves.
    store32<kXor>(out, in, 64 * k, _mm256_permute2x128_si256(x[k], x[4 + k], 0x20));
    // Selector 0x20 joins the two low halves and 0x31 the two high ones. For k = 1, the low halves
    // of x[9] and x[13] are words 8-15 of block 1 at byte 96, and the high halves are those of
    // block 5 at byte 352.
    store32<kXor>(out, in, 64 * k + 32, _mm256_permute2x128_si256(x[8 + k], x[12 + k], 0x20));
    store32<kXor>(out, in, 64 * (k + 4), _mm256_permute2x128_si256(x[k], x[4 + k], 0x31));
    store32<kXor>(out, in, 64 * (k + 4) + 32,
                  _mm256_permute2x128_si256(x[8 + k], x[12 + k], 0x31));
  }
}

template <bool kXor>
GLENWICK_AVX2 inline void avx2_batch(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  __m256i x[16];
  // start8 and finish8 bracket the rounds and are shared with the AVX-512VL batch, so a change to
  // the lane layout affects both.
  const __m256i ctr = start8(st, x);
  for (int r = 0; r < 10; ++r) {
    GLENWICK_QR8(x[0], x[4], x[8], x[12])
    GLENWICK_QR8(x[1], x[5], x[9], x[13])
    GLENWICK_QR8(x[2], x[6], x[10], x[14])
    GLENWICK_QR8(x[3], x[7], x[11], x[15])
    GLENWICK_QR8(x[0], x[5], x[10], x[15])
    GLENWICK_QR8(x[1], x[6], x[11], x[12])
    GLENWICK_QR8(x[2], x[7], x[8], x[13])
    GLENWICK_QR8(x[3], x[4], x[9], x[14])
  }
  finish8<kXor>(st, x, ctr, in, out);
}

// The target attribute enables AVX2 for this function alone, so the rest of the file needs no AVX2
// build flag. Running it on a CPU without AVX2 faults.
GLENWICK_AVX2 void avx2_stream(const uint32_t st[16], uint8_t* ks) {
  avx2_batch<false>(st, nullptr, ks);
}
GLENWICK_AVX2 void avx2_xor(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  avx2_batch<true>(st, in, out);
}

constexpr ChaChaBatch kAvx2Batch{8, avx2_stream, avx2_xor};

// ---- AVX-512: 8 blocks in 256-bit registers, 16 in 512-bit ones ----

// g++ 12 takes the undefined source operand of its own AVX-512 intrinsics
// for an uninitialised read (fixed in g++ 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

#define GLENWICK_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))

// Computes the same values as GLENWICK_QR8, so either batch can continue a keystream that the
// other began.
#define GLENWICK_QR8R(a, b, c, d)                        \
  a = _mm256_add_epi32(a, b);                            \
  d = _mm256_rol_epi32(_mm256_xor_si256(d, a), 16);      \
  c = _mm256_add_epi32(c, d);                            \
  b = _mm256_rol_epi32(_mm256_xor_si256(b, c), 12);      \
  a = _mm256_add_epi32(a, b);                            \
  d = _mm256_rol_epi32(_mm256_xor_si256(d, a), 8);       \
  c = _mm256_add_epi32(c, d);                            \
  b = _mm256_rol_epi32(_mm256_xor_si256(b, c), 7);

// avx2_batch with the rotations of AVX-512VL.
template <bool kXor>
GLENWICK_AVX512 inline void avx512vl_batch(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  __m256i x[16];
  // The AVX2 helpers can be used here because this function's target list includes avx2 as well.
  const __m256i ctr = start8(st, x);
  for (int r = 0; r < 10; ++r) {
    GLENWICK_QR8R(x[0], x[4], x[8], x[12])
    GLENWICK_QR8R(x[1], x[5], x[9], x[13])
    GLENWICK_QR8R(x[2], x[6], x[10], x[14])
    GLENWICK_QR8R(x[3], x[7], x[11], x[15])
    GLENWICK_QR8R(x[0], x[5], x[10], x[15])
    GLENWICK_QR8R(x[1], x[6], x[11], x[12])
    GLENWICK_QR8R(x[2], x[7], x[8], x[13])
    GLENWICK_QR8R(x[3], x[4], x[9], x[14])
  }
  finish8<kXor>(st, x, ctr, in, out);
}

GLENWICK_AVX512 void avx512vl_stream(const uint32_t st[16], uint8_t* ks) {
  avx512vl_batch<false>(st, nullptr, ks);
}
GLENWICK_AVX512 void avx512vl_xor(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  avx512vl_batch<true>(st, in, out);
}

// Same width as kAvx2Batch, but it needs AVX-512F and VL, so only chacha20_xor_avx512 uses it.
constexpr ChaChaBatch kAvx512VlBatch{8, avx512vl_stream, avx512vl_xor};

// The rotate count is an immediate operand and must be a compile-time constant, which a macro
// passes through as a literal.
#define GLENWICK_ROL16(x, n) _mm512_rol_epi32(x, n)
#define GLENWICK_QR16(a, b, c, d)                            \
  a = _mm512_add_epi32(a, b);                                \
  d = GLENWICK_ROL16(_mm512_xor_si512(d, a), 16);            \
  c = _mm512_add_epi32(c, d);                                \
  b = GLENWICK_ROL16(_mm512_xor_si512(b, c), 12);            \
  a = _mm512_add_epi32(a, b);                                \
  d = GLENWICK_ROL16(_mm512_xor_si512(d, a), 8);             \
  c = _mm512_add_epi32(c, d);                                \
  b = GLENWICK_ROL16(_mm512_xor_si512(b, c), 7);

// transpose4 in each 128-bit lane: ak then holds, in lane L, words w..w+3
// of block 4L + k.
GLENWICK_AVX512 inline void transpose16(__m512i& a0, __m512i& a1, __m512i& a2, __m512i& a3) {
  // As in transpose8, nothing crosses a 128-bit lane; bringing the lanes of one block together is
  // left to avx512_batch.
  const __m512i t0 = _mm512_unpacklo_epi32(a0, a1);
  const __m512i t1 = _mm512_unpacklo_epi32(a2, a3);
  const __m512i t2 = _mm512_unpackhi_epi32(a0, a1);
  const __m512i t3 = _mm512_unpackhi_epi32(a2, a3);
  a0 = _mm512_unpacklo_epi64(t0, t1);
  a1 = _mm512_unpackhi_epi64(t0, t1);
  a2 = _mm512_unpacklo_epi64(t2, t3);
  a3 = _mm512_unpackhi_epi64(t2, t3);
}

// Unaligned load and store, so neither buffer needs 64-byte alignment. The input is read only when
// kXor is set.
template <bool kXor>
GLENWICK_AVX512 inline void store64(uint8_t* out, const uint8_t* in, size_t off, __m512i v) {
  if constexpr (kXor) v = _mm512_xor_si512(v, _mm512_loadu_si512(in + off));
  _mm512_storeu_si512(out + off, v);
}

template <bool kXor>
GLENWICK_AVX512 inline void avx512_batch(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  __m512i x[16];
  for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(st[i]));
  x[12] = _mm512_add_epi32(
      x[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  // Holds the sixteen start counters for the addition after the rounds.
  const __m512i ctr = x[12];
  for (int r = 0; r < 10; ++r) {
    GLENWICK_QR16(x[0], x[4], x[8], x[12])
    GLENWICK_QR16(x[1], x[5], x[9], x[13])
    GLENWICK_QR16(x[2], x[6], x[10], x[14])
    GLENWICK_QR16(x[3], x[7], x[11], x[15])
    GLENWICK_QR16(x[0], x[5], x[10], x[15])
    GLENWICK_QR16(x[1], x[6], x[11], x[12])
    GLENWICK_QR16(x[2], x[7], x[8], x[13])
    GLENWICK_QR16(x[3], x[4], x[9], x[14])
  }
  for (int i = 0; i < 16; ++i) {
    x[i] = _mm512_add_epi32(x[i], i == 12 ? ctr : _mm512_set1_epi32(static_cast<int>(st[i])));
  }
  for (int g = 0; g < 4; ++g) transpose16(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
  // Block 4L + k is lane L of x[k], x[4 + k], x[8 + k], x[12 + k]: a 4x4
  // transpose of 128-bit lanes.
  for (int k = 0; k < 4; ++k) {
    // Selector 0x44 takes lanes 0 and 1 of each source, 0xEE lanes 2 and 3. So t0 and t2 carry the
    // pieces of blocks k and 4 + k, while t1 and t3 carry those of 8 + k and 12 + k.
    const __m512i t0 = _mm512_shuffle_i32x4(x[k], x[4 + k], 0x44);
    const __m512i t1 = _mm512_shuffle_i32x4(x[k], x[4 + k], 0xEE);
    const __m512i t2 = _mm512_shuffle_i32x4(x[8 + k], x[12 + k], 0x44);
    const __m512i t3 = _mm512_shuffle_i32x4(x[8 + k], x[12 + k], 0xEE);
    // 0x88 takes lanes 0 and 2 of each source, 0xDD lanes 1 and 3. From t0 and t2, 0x88 collects
    // lane 0 of x[k], x[4 + k], x[8 + k] and x[12 + k], which is block k in word order.
    store64<kXor>(out, in, 64 * k, _mm512_shuffle_i32x4(t0, t2, 0x88));
    store64<kXor>(out, in, 64 * (4 + k), _mm512_shuffle_i32x4(t0, t2, 0xDD));
    store64<kXor>(out, in, 64 * (8 + k), _mm512_shuffle_i32x4(t1, t3, 0x88));
    // Blocks are stored out of order (0, 4, 8, 12, then 1, 5, 9, 13), which still works in place
    // because each store reads only the 64 input bytes it replaces.
    store64<kXor>(out, in, 64 * (12 + k), _mm512_shuffle_i32x4(t1, t3, 0xDD));
  }
}

GLENWICK_AVX512 void avx512_stream(const uint32_t st[16], uint8_t* ks) {
  avx512_batch<false>(st, nullptr, ks);
}
GLENWICK_AVX512 void avx512_xor(const uint32_t st[16], const uint8_t* in, uint8_t* out) {
  avx512_batch<true>(st, in, out);
}

// Its 16 blocks equal kMaxBatchBlocks, so it fills the driver's keystream buffer completely; a
// wider batch would need that constant raised.
constexpr ChaChaBatch kAvx512Batch{16, avx512_stream, avx512_xor};

#pragma GCC diagnostic pop

}  // namespace

// Every batch here is four blocks, so a remainder of three computes one block too many and drops
// it.
void chacha20_xor_sse2(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                       uint8_t* out, size_t len) {
  chacha20_xor_batched(kSse2Batch, nullptr, state, block0, in, out, len);
}

// A remainder of three or four blocks goes to the SSE2 batch, and five or more to AVX2.
void chacha20_xor_avx2(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                       uint8_t* out, size_t len) {
  chacha20_xor_batched(kAvx2Batch, &kSse2Batch, state, block0, in, out, len);
}

// A remainder of three or four blocks uses SSE2, five to eight the 256-bit batch, and nine or more
// the 512-bit one. The 1420-byte case with block0 shows the steps: 1 + 23 = 24 blocks are needed,
// so a 16-block batch yields block0 and 960 data bytes, and the last 460 bytes need 8 blocks,
// which the 256-bit batch covers.
void chacha20_xor_avx512(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                         uint8_t* out, size_t len) {
  chacha20_xor_batched(kAvx512Batch, &kSse2Batch, state, block0, in, out, len, &kAvx512VlBatch);
}

}  // namespace glenwick::crypto::detail

#undef GLENWICK_QR4
#undef GLENWICK_AVX2
#undef GLENWICK_QR8
#undef GLENWICK_AVX512
#undef GLENWICK_QR8R
#undef GLENWICK_QR16
#undef GLENWICK_ROL16
#endif  // __x86_64__
