/*
 * Computes BLAKE2s digests and keyed MACs, HMAC over BLAKE2s, a chained key derivation, and the
 * two MACs that close a message. The builders prepare a state, in which a key waits as a full
 * first block; update() then absorbs input and finalize() produces the digest and wipes the state,
 * so a state serves for one result. The derivation and message functions are built on these steps.
 * Throughout, the newest block is held back, because the final block must be compressed with a
 * special mark.
 */
#include "pq_glenwick/src/crypto/blake2s.h"

#include <cstring>

#include "common/bytes.h"
#include "pq_glenwick/src/crypto/check.h"

namespace glenwick::crypto {
namespace {

// RFC 7693 section 2.6 (the SHA-256 IV).
constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// RFC 7693 section 2.7.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must lie in 1..31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes two message words into four state words, in place. The steps depend on each other's
// results and cannot be reordered; unsigned addition wraps modulo 2^32, as the algorithm requires.
inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

// Covers a state dropped before finalize(), when the chaining value and buffered key or message
// bytes are still present.
Blake2s::~Blake2s() {
  common::secure_wipe(h_.data(), sizeof(h_));
  common::secure_wipe(block_.data(), block_.size());
  common::secure_wipe(outer_.data(), outer_.size());
}

// Folds one 64-byte block into h_. The caller must first add the block's message bytes to t_,
// because the counter is mixed in here; padding zeros are not counted.
void Blake2s::compress(const uint8_t* block, bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = common::load_u32_le(block + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= static_cast<uint32_t>(t_);
  v[13] ^= static_cast<uint32_t>(t_ >> 32);
  // This inversion marks the final block. Without it, a message and the same message padded with
  // zeros would differ only by the counter.
  if (last) v[14] = ~v[14];
  // Ten rounds, one per kSigma row. The first four g calls mix the columns of the 4x4 state and
  // the last four its diagonals, so each round spreads a change across columns.
  for (const auto& s : kSigma) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // XORing both halves into the old h_ keeps the step from being run backwards to the previous
  // chaining value.
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  common::secure_wipe(m, sizeof(m));
  common::secure_wipe(v, sizeof(v));
}

// Input may arrive in pieces of any size with the same digest. Between calls block_ holds 0 to 64
// pending bytes, and a full 64 is a normal resting state.
void Blake2s::update(std::span<const uint8_t> bytes) {
  const uint8_t* in = bytes.data();
  size_t len = bytes.size();
  if (len == 0) return;
  // Top up a partly filled buffer; compress it only when more input follows.
  if (fill_ > 0) {
    const size_t take = std::min(len, kBlake2sBlockBytes - fill_);
    std::memcpy(block_.data() + fill_, in, take);
    fill_ += take;
    in += take;
    len -= take;
    // The buffer may now be exactly full; it stays uncompressed, as it could be the final block.
    if (len == 0) return;
    t_ += kBlake2sBlockBytes;
    compress(block_.data(), false);
    fill_ = 0;
  }
  // Whole blocks straight from the input, keeping the last one back.
  while (len > kBlake2sBlockBytes) {
    t_ += kBlake2sBlockBytes;
    compress(in, false);
    in += kBlake2sBlockBytes;
    len -= kBlake2sBlockBytes;
  }
  std::memcpy(block_.data(), in, len);
  fill_ = len;
}

std::array<uint8_t, 32> Blake2s::finalize() {
  // Only real bytes are counted: those 130 bytes end with t_ = 128 + 2. An empty unkeyed message
  // still compresses one zero block, with a count of 0.
  t_ += fill_;
  std::memset(block_.data() + fill_, 0, kBlake2sBlockBytes - fill_);
  compress(block_.data(), true);
  std::array<uint8_t, 32> out{};
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) common::store_u32_le(full + 4 * i, h_[i]);
  // A shorter digest leaves the tail zero: with out_len_ 16, bytes 16 to 31 of the result are 0.
  std::memcpy(out.data(), full, out_len_);
  common::secure_wipe(full, sizeof(full));
  // For HMAC, out is so far the inner digest. The outer hash takes the 64-byte outer pad and then
  // these 32 bytes, 96 in all, and its digest replaces out.
  if (hmac_) {
    Blake2s outer = make_blake2s(32, {});
    outer.update(outer_);
    outer.update(std::span<const uint8_t>(out.data(), 32));
    out = outer.finalize();
  }
  common::secure_wipe(h_.data(), sizeof(h_));
  common::secure_wipe(block_.data(), block_.size());
  common::secure_wipe(outer_.data(), outer_.size());
  fill_ = 0;
  return out;
}

Blake2s make_blake2s(size_t out_len, std::span<const uint8_t> key) {
  detail::require(out_len >= 1 && out_len <= kBlake2sMaxOutBytes,
                  "assertion failed: BLAKE2s output length must be 1..32");
  detail::require(key.size() <= 32, "assertion failed: BLAKE2s key must be at most 32 bytes");
  Blake2s s;
  // Lengths enter the first state word, so a 16-byte digest is not a prefix of the 32-byte one. No
  // key and 32 bytes out give 0x01010020; a 32-byte key and 16 out give 0x01012010.
  s.h_ = kIv;
  // Parameter block word 0: digest length, key length, fanout 1, depth 1.
  s.h_[0] ^= 0x01010000u | (static_cast<uint32_t>(key.size()) << 8) |
             static_cast<uint32_t>(out_len);
  s.out_len_ = out_len;
  if (!key.empty()) {
    // The zero-padded key is the first block, compressed once input follows.
    std::memcpy(s.block_.data(), key.data(), key.size());
    // The whole block counts as pending, not just the key's length. If no input follows,
    // finalize() compresses it as the final block.
    s.fill_ = kBlake2sBlockBytes;
  }
  return s;
}

// Starts from an unkeyed hash, since HMAC brings its own key blocks. The inner pad is queued as 64
// bytes already absorbed, and the outer pad waits in outer_ for finalize().
Blake2s hmac_blake2s_init(std::span<const uint8_t, 32> key) {
  Blake2s s = make_blake2s(32, {});
  for (size_t i = 0; i < kBlake2sBlockBytes; ++i) {
    const uint8_t k = i < 32 ? key[i] : 0;
    s.block_[i] = k ^ 0x36;
    s.outer_[i] = k ^ 0x5c;
  }
  s.fill_ = kBlake2sBlockBytes;
  s.hmac_ = true;
  return s;
}

std::array<uint8_t, 32> hmac_blake2s(std::span<const uint8_t, 32> key,
                                     std::span<const uint8_t> bytes) {
  Blake2s s = hmac_blake2s_init(key);
  s.update(bytes);
  return s.finalize();
}

namespace {

// T0 = HMAC(ck, input); returns it in a wiping holder.
common::SecretArray<32> kdf_t0(std::span<const uint8_t, 32> chaining_key,
                               std::span<const uint8_t> input) {
  auto t0 = hmac_blake2s(chaining_key, input);
  common::SecretArray<32> out(t0);
  common::secure_wipe(t0.data(), t0.size());
  return out;
}

// T(i) = HMAC(T0, T(i-1) || i); prev empty for T1.
common::SecretArray<32> kdf_next(const common::SecretArray<32>& t0,
                                 std::span<const uint8_t> prev, uint8_t i) {
  Blake2s s = hmac_blake2s_init(t0.span());
  // An empty prev adds nothing, so T1 covers the counter byte alone.
  s.update(prev);
  s.update(std::span<const uint8_t>(&i, 1));
  auto t = s.finalize();
  common::SecretArray<32> out(t);
  common::secure_wipe(t.data(), t.size());
  return out;
}

}  // namespace

common::SecretArray<32> kdf1(std::span<const uint8_t, 32> chaining_key,
                             std::span<const uint8_t> input) {
  auto t0 = kdf_t0(chaining_key, input);
  return kdf_next(t0, {}, 1);
}

Kdf2Output kdf2(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) {
  auto t0 = kdf_t0(chaining_key, input);
  auto t1 = kdf_next(t0, {}, 1);
  // Each output feeds the next, so the order is fixed. For equal inputs, the first output here
  // equals the result of kdf1.
  auto t2 = kdf_next(t0, t1.span(), 2);
  return Kdf2Output{std::move(t1), std::move(t2)};
}

Kdf3Output kdf3(std::span<const uint8_t, 32> chaining_key, std::span<const uint8_t> input) {
  auto t0 = kdf_t0(chaining_key, input);
  auto t1 = kdf_next(t0, {}, 1);
  auto t2 = kdf_next(t0, t1.span(), 2);
  auto t3 = kdf_next(t0, t2.span(), 3);
  return Kdf3Output{std::move(t1), std::move(t2), std::move(t3)};
}

namespace blake2s {

Blake2s new_hash(size_t out_len) { return make_blake2s(out_len, {}); }

Blake2s new_mac(std::span<const uint8_t> key, size_t out_len) {
  // An empty key would otherwise silently give a plain hash that anyone can compute.
  detail::require(!key.empty(), "assertion failed: BLAKE2s MAC key must not be empty");
  return make_blake2s(out_len, key);
}

std::array<uint8_t, 32> hash(std::initializer_list<std::span<const uint8_t>> parts,
                             size_t out_len) {
  Blake2s s = new_hash(out_len);
  // Parts are joined without separators: "ab","c" and "a","bc" give the same digest. Callers need
  // fixed lengths or their own framing where that matters.
  for (auto p : parts) s.update(p);
  return s.finalize();
}

std::array<uint8_t, 32> hash(std::span<const uint8_t> bytes, size_t out_len) {
  Blake2s s = new_hash(out_len);
  s.update(bytes);
  return s.finalize();
}

std::array<uint8_t, 16> mac(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> parts) {
  Blake2s s = new_mac(key, kBlake2sMacBytes);
  for (auto p : parts) s.update(p);
  auto full = s.finalize();
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

std::array<uint8_t, 16> mac(std::span<const uint8_t> key, std::span<const uint8_t> bytes) {
  return mac(key, {bytes});
}

// Fills the last 32 bytes of message in place; everything before them must be final. For 148
// bytes, mac1 covers bytes 0 to 115 and lands at 116, and mac2 covers 0 to 131 and lands at 132.
void append_macs(std::span<const uint8_t, 32> mac1_key, CookieState& cookies,
                 uint32_t sender_index, std::span<uint8_t> message) {
  detail::require(message.size() >= 32,
                  "assertion failed: a message closed with MACs has at least 32 bytes");
  const size_t n = message.size();
  const auto mac1 = mac(mac1_key, message.first(n - 32));
  std::memcpy(message.data() + n - 32, mac1.data(), 16);
  if (cookies.cookie) {
    // The covered range includes mac1, so mac1 has to be written first.
    const auto mac2 = mac(*cookies.cookie, message.first(n - 16));
    std::memcpy(message.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(message.data() + n - 16, 0, 16);
  }
  // Recorded with or without a cookie, so index and last_mac1 describe the same, most recent
  // message.
  cookies.index = sender_index;
  cookies.last_mac1 = mac1;
}

}  // namespace blake2s
}  // namespace glenwick::crypto
