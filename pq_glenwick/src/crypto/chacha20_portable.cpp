/*
 * Computes ChaCha20 keystream blocks in scalar code and drives the vector batches that other code
 * supplies. The block function and HChaCha20 share the same 20 rounds but differ in whether the
 * input is added back. Both XOR drivers work on a private copy of the state, so the caller's block
 * counter does not move and a second call with the same state repeats the same keystream. The
 * batched driver hands over to the portable one once at most two blocks remain, which makes their
 * counter handling a shared contract. Working copies of the state and keystream are wiped before
 * return.
 */
#include <cstring>

#include "common/bytes.h"
#include "common/secret.h"
#include "pq_glenwick/src/crypto/chacha20_core.h"

namespace glenwick::crypto::detail {
namespace {

// n must be 1..31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter_round(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// Each pass is one column round and one diagonal round, so ten passes make 20. The input is not
// added back here, since only chacha20_block wants that.
void rounds20(uint32_t x[16]) {
  for (int i = 0; i < 10; ++i) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
}

// "expand 32-byte k", RFC 8439 section 2.3.
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

}  // namespace

void chacha20_init(uint32_t state[16], const uint8_t key[32], const uint8_t nonce[12],
                   uint32_t counter) {
  for (int i = 0; i < 4; ++i) state[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) state[4 + i] = common::load_u32_le(key + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = common::load_u32_le(nonce + 4 * i);
}

void chacha20_block(const uint32_t state[16], uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, state, sizeof(x));
  rounds20(x);
  // Adding the input back keeps the permutation from being run backwards to the key.
  for (int i = 0; i < 16; ++i) common::store_u32_le(out + 4 * i, x[i] + state[i]);
  common::secure_wipe(x, sizeof(x));
}

void hchacha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]) {
  uint32_t x[16];
  for (int i = 0; i < 4; ++i) x[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) x[4 + i] = common::load_u32_le(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = common::load_u32_le(nonce + 4 * i);
  rounds20(x);
  for (int i = 0; i < 4; ++i) {
    common::store_u32_le(out + 4 * i, x[i]);
    common::store_u32_le(out + 16 + 4 * i, x[12 + i]);
  }
  common::secure_wipe(x, sizeof(x));
}

namespace {

// Works for in == out, because each step loads its bytes before storing them. The memcpy calls
// avoid any alignment demand; n = 20 takes two 8-byte steps and four single bytes.
void xor_bytes(const uint8_t* in, const uint8_t* ks, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, ks + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

}  // namespace

void chacha20_xor_portable(const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                           uint8_t* out, size_t len) {
  uint32_t s[16];
  std::memcpy(s, state, sizeof(s));
  if (block0 != nullptr) {
    chacha20_block(s, block0);
    ++s[12];
  }
  uint8_t ks[64];
  while (len > 0) {
    chacha20_block(s, ks);
    ++s[12];
    // Only the last block may be partial, and its unused keystream is dropped: len 100 takes 64
    // bytes, then 36.
    const size_t n = len < 64 ? len : 64;
    xor_bytes(in, ks, out, n);
    in += n;
    out += n;
    len -= n;
  }
  common::secure_wipe(ks, sizeof(ks));
  common::secure_wipe(s, sizeof(s));
}

void chacha20_xor_batched(const ChaChaBatch& big, const ChaChaBatch* small,
                          const uint32_t state[16], uint8_t* block0, const uint8_t* in,
                          uint8_t* out, size_t len, const ChaChaBatch* medium) {
  // Sized for the widest batch, so a batch with more than kMaxBatchBlocks blocks would overrun it.
  alignas(64) uint8_t ks[64 * kMaxBatchBlocks];
  size_t ks_used = 0;  // wiped at the end
  uint32_t s[16];
  std::memcpy(s, state, sizeof(s));
  bool want_block0 = block0 != nullptr;
  while (want_block0 || len > 0) {
    // The Poly1305 block counts as one more: len 100 with block0 wanted needs 1 + 2 = 3 blocks.
    const size_t need = (want_block0 ? 1 : 0) + (len + 63) / 64;
    if (need <= 2) {
      // One or two blocks: the scalar code beats a vector batch that would
      // mostly be thrown away.
      chacha20_xor_portable(s, want_block0 ? block0 : nullptr, in, out, len);
      break;
    }
    // The narrowest batch that covers what is left, else the widest.
    const ChaChaBatch& b = (small != nullptr && need <= small->blocks)     ? *small
                           : (medium != nullptr && need <= medium->blocks) ? *medium
                                                                           : big;
    const size_t batch_bytes = 64 * b.blocks;
    // While block0 is pending, data and keystream are offset by one block, so the direct path has
    // to wait.
    if (!want_block0 && len >= batch_bytes) {
      b.xor_blocks(s, in, out);
      s[12] += static_cast<uint32_t>(b.blocks);
      in += batch_bytes;
      out += batch_bytes;
      len -= batch_bytes;
      continue;
    }
    b.stream(s, ks);
    // Tracks the largest extent written, so that the wipe skips stack bytes never filled.
    ks_used = batch_bytes > ks_used ? batch_bytes : ks_used;
    s[12] += static_cast<uint32_t>(b.blocks);
    const uint8_t* k = ks;
    size_t avail = batch_bytes;
    if (want_block0) {
      std::memcpy(block0, ks, 64);
      k += 64;
      avail -= 64;
      want_block0 = false;
    }
    // Keystream is left over only when the data runs out, so the counter already advanced by a
    // whole batch is still right for the next pass.
    const size_t n = len < avail ? len : avail;
    xor_bytes(in, k, out, n);
    in += n;
    out += n;
    len -= n;
  }
  common::secure_wipe(ks, ks_used);
  common::secure_wipe(s, sizeof(s));
}

}  // namespace glenwick::crypto::detail
