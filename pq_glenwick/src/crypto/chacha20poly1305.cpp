/*
 * Seals and opens messages with ChaCha20-Poly1305, taking a 12-byte nonce, a 24-byte nonce or a
 * 64-bit counter. The public functions first reduce their arguments to a 32-byte key and a 12-byte
 * nonce, then hand over to seal_raw or open_raw, which check the buffer rules and pick the cipher
 * and MAC routines through aead_fns. Key material derived on the way sits in stack objects whose
 * destructors wipe it, so early returns are covered too. A broken size or overlap rule ends the
 * process, while a wrong tag comes back as an error.
 */
#include "pq_glenwick/src/crypto/chacha20poly1305.h"

#include <cstring>

#include "common/bytes.h"
#include "common/secret.h"
#include "pq_glenwick/src/crypto/aead_impl.h"
#include "pq_glenwick/src/crypto/check.h"

namespace glenwick::crypto {
namespace {

// Constant-time equality of two 16-byte tags.
bool tags_equal(const uint8_t* a, const uint8_t* b) {
  uint32_t diff = 0;
  // Differences are ORed together, so one unequal bit anywhere keeps diff nonzero: 0x41 against
  // 0x40 leaves 1, whatever the other bytes hold.
  for (size_t i = 0; i < kAeadTagBytes; ++i) diff |= uint32_t(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early-exit compare.
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

// Overlap other than exact aliasing would let the keystream XOR read bytes it
// has already written.
bool partially_overlaps(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  if (a == b || a_len == 0 || b_len == 0) return false;
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  // Half-open ranges: 16 bytes at 100 and a buffer at 116 only touch and pass, but a buffer at 115
  // shares a byte and is reported.
  return pa < pb + b_len && pb < pa + a_len;
}

// The ChaCha20 state at block 0 and room for that block, whose first 32 bytes
// are the Poly1305 one-time key.
struct MessageKeys {
  uint32_t state[16];
  // Not filled by the constructor; the cipher call or chacha20_block must write it before the MAC
  // reads it. It has 64 bytes because a whole block lands here.
  uint8_t poly_key[64];
  MessageKeys(const uint8_t* key, const uint8_t* nonce) {
    detail::chacha20_init(state, key, nonce, 0);
  }
  ~MessageKeys() {
    common::secure_wipe(state, sizeof(state));
    common::secure_wipe(poly_key, sizeof(poly_key));
  }
};

size_t seal_raw(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> ad,
                std::span<const uint8_t> plaintext, std::span<uint8_t> dst) {
  const size_t n = plaintext.size();
  detail::require(dst.size() >= n + kAeadTagBytes,
                  "assertion failed: dst.len() >= plaintext.len() + 16");
  // The range checked for dst includes the 16 tag bytes, since those are written as well.
  detail::require(!partially_overlaps(plaintext.data(), n, dst.data(), n + kAeadTagBytes),
                  "assertion failed: seal buffers must not partly overlap");
  const detail::AeadFns fns = detail::aead_fns();
  MessageKeys mk(key, nonce);
  // One keystream run: block 0 becomes the Poly1305 key, blocks 1.. encrypt.
  fns.chacha(mk.state, mk.poly_key, plaintext.data(), dst.data(), n);
  // The MAC covers the ciphertext, so it must run after the encryption has filled dst.
  fns.poly(mk.poly_key, ad.data(), ad.size(), dst.data(), n, dst.data() + n);
  return n + kAeadTagBytes;
}

common::Result<std::span<uint8_t>, AeadError> open_raw(const uint8_t* key, const uint8_t* nonce,
                                                       std::span<const uint8_t> ad,
                                                       std::span<const uint8_t> input,
                                                       std::span<uint8_t> dst) {
  detail::require(input.size() >= kAeadTagBytes, "assertion failed: ciphertext.len() >= 16");
  // Cannot wrap, because the check above guarantees at least 16 bytes; a bare tag gives n = 0.
  const size_t n = input.size() - kAeadTagBytes;
  detail::require(dst.size() >= n, "assertion failed: plaintext.len() + 16 >= ciphertext.len()");
  // All of dst counts here, not just its first n bytes, because a failed open wipes all of it.
  detail::require(!partially_overlaps(input.data(), input.size(), dst.data(), dst.size()),
                  "assertion failed: open buffers must not partly overlap");
  const detail::AeadFns fns = detail::aead_fns();
  MessageKeys mk(key, nonce);
  uint8_t tag[kAeadTagBytes];
  if (dst.data() != input.data()) {
    // Decrypt while authenticating the untouched ciphertext; a mismatch wipes
    // the plaintext below before anyone sees it.
    fns.chacha(mk.state, mk.poly_key, input.data(), dst.data(), n);
    fns.poly(mk.poly_key, ad.data(), ad.size(), input.data(), n, tag);
  } else {
    // In place: authenticate first, the ciphertext is overwritten afterwards.
    detail::chacha20_block(mk.state, mk.poly_key);
    fns.poly(mk.poly_key, ad.data(), ad.size(), input.data(), n, tag);
  }
  // Must come before the wipe below: in place, dst may also cover the received tag.
  const bool match = tags_equal(tag, input.data() + n);
  common::secure_wipe(tag, sizeof(tag));
  if (!match) {
    // When opening in place this erases the ciphertext too, so the same buffer cannot be tried
    // again.
    if (!dst.empty()) common::secure_wipe(dst.data(), dst.size());
    return common::fail(AeadError::InvalidAeadTag);
  }
  if (dst.data() == input.data()) {
    // Word 12 is the block counter. Block 0 went to the Poly1305 key, so the data starts at block
    // 1, matching seal_raw.
    mk.state[12] = 1;
    fns.chacha(mk.state, nullptr, input.data(), dst.data(), n);
  }
  // A view into the caller's dst, not a copy; bytes of dst past n are not part of the result.
  return dst.first(n);
}

// HChaCha20 subkey and the 12-byte nonce 0,0,0,0 || nonce[16, 24).
struct XKeys {
  uint8_t subkey[32];
  uint8_t nonce[12];
  XKeys(const uint8_t* key, const uint8_t* xnonce) {
    detail::hchacha20(key, xnonce, subkey);
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, xnonce + 16, 8);
  }
  // The nonce needs no wipe, being zeros and bytes copied from the caller's nonce.
  ~XKeys() { common::secure_wipe(subkey, sizeof(subkey)); }
};

}  // namespace

std::array<uint8_t, kAeadNonceBytes> counter_nonce(uint64_t counter) {
  std::array<uint8_t, kAeadNonceBytes> nonce{};
  // Counter 258 (0x0102) gives 0,0,0,0,2,1,0,0,0,0,0,0. Under one key a counter must not be used
  // for two messages, or both get the same keystream and one-time key.
  common::store_u64_le(nonce.data() + 4, counter);
  return nonce;
}

namespace chacha20poly1305 {

size_t seal(AeadKey key, std::span<const uint8_t, kAeadNonceBytes> nonce,
            std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext,
            std::span<uint8_t> dst) {
  return seal_raw(key.data(), nonce.data(), associated_data, plaintext, dst);
}

common::Result<std::span<uint8_t>, AeadError> open(AeadKey key,
                                                   std::span<const uint8_t, kAeadNonceBytes> nonce,
                                                   std::span<const uint8_t> associated_data,
                                                   std::span<const uint8_t> ciphertext_and_tag,
                                                   std::span<uint8_t> dst) {
  return open_raw(key.data(), nonce.data(), associated_data, ciphertext_and_tag, dst);
}

size_t xseal(AeadKey key, std::span<const uint8_t, kAeadXNonceBytes> nonce,
             std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext,
             std::span<uint8_t> dst) {
  // Lives until seal_raw has returned, so the subkey pointer stays valid during the call and is
  // wiped afterwards.
  XKeys xk(key.data(), nonce.data());
  return seal_raw(xk.subkey, xk.nonce, associated_data, plaintext, dst);
}

common::Result<std::span<uint8_t>, AeadError> xopen(
    AeadKey key, std::span<const uint8_t, kAeadXNonceBytes> nonce,
    std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext_and_tag,
    std::span<uint8_t> dst) {
  XKeys xk(key.data(), nonce.data());
  return open_raw(xk.subkey, xk.nonce, associated_data, ciphertext_and_tag, dst);
}

}  // namespace chacha20poly1305

// Here dst comes first and the plaintext precedes the associated data, the reverse of
// chacha20poly1305::seal. Both inputs have the same span type, so swapping them still compiles.
size_t aead_chacha20_seal(std::span<uint8_t> dst, AeadKey key, uint64_t counter,
                          std::span<const uint8_t> plaintext,
                          std::span<const uint8_t> associated_data) {
  const auto nonce = counter_nonce(counter);
  return seal_raw(key.data(), nonce.data(), associated_data, plaintext, dst);
}

common::Result<std::span<uint8_t>, AeadError> aead_chacha20_open(
    std::span<uint8_t> dst, AeadKey key, uint64_t counter,
    std::span<const uint8_t> ciphertext_and_tag, std::span<const uint8_t> associated_data) {
  const auto nonce = counter_nonce(counter);
  return open_raw(key.data(), nonce.data(), associated_data, ciphertext_and_tag, dst);
}

}  // namespace glenwick::crypto
