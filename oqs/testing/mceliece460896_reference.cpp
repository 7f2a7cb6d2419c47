// The former production wrapper around PQClean's Niederreiter core, kept
// unchanged apart from where its randomness comes from.
#include "oqs/testing/mceliece460896_reference.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/secret.h"

extern "C" {
#include "crypto_kem/mceliece460896/clean/api.h"
#include "fips202.h"
// The Niederreiter core of PQClean's implementation (encrypt.h / decrypt.h).
void PQCLEAN_MCELIECE460896_CLEAN_encrypt(unsigned char* s, const unsigned char* pk,
                                          unsigned char* e);
int PQCLEAN_MCELIECE460896_CLEAN_decrypt(unsigned char* e, const unsigned char* sk,
                                         const unsigned char* c);
}

namespace oqs::mceliece460896::reference {
namespace {

constexpr size_t kN = 4608;
constexpr size_t kErrorBytes = kN / 8;
constexpr size_t kIrrBytes = 192;
constexpr size_t kCondBytes = 12800;
constexpr size_t kSyndromeBytes = 156;
constexpr size_t kConfirmBytes = 32;
// 156 + 32 = 188 bytes: the syndrome first, then the confirmation hash.
constexpr size_t kCiphertextBytes = kSyndromeBytes + kConfirmBytes;
// PQClean's secret key: delta (32) || pivots (8) || g || control bits || s.
constexpr size_t kCoreSecretKeyBytes = PQCLEAN_MCELIECE460896_CLEAN_CRYPTO_SECRETKEYBYTES;
constexpr size_t kCoreHeader = 40;
// 40 + 192 + 12800 + 576 = 13608 bytes. The offsets used in keypair() rest on this layout, so a
// core key of another size stops the build.
static_assert(kCoreHeader + kIrrBytes + kCondBytes + kErrorBytes == kCoreSecretKeyBytes);

// PQClean's code is built with randombytes() renamed to the function below,
// which reads from the source of the call in progress on this thread.
thread_local common::RandomSource* t_random = nullptr;

// Sets the thread's random source for the length of one call. Scopes must not nest, because the
// destructor clears the pointer and does not restore an earlier one.
class RandomScope {
 public:
  explicit RandomScope(common::RandomSource& r) { t_random = &r; }
  ~RandomScope() { t_random = nullptr; }
  RandomScope(const RandomScope&) = delete;
  RandomScope& operator=(const RandomScope&) = delete;
};

// Hashes the byte 2 followed by e into the second part of the ciphertext. The session key hashes
// start with 1 or 0, so the prefix keeps the two uses of e apart.
void confirm(uint8_t out[kConfirmBytes], const uint8_t e[kErrorBytes]) {
  uint8_t in[1 + kErrorBytes];
  in[0] = 2;
  std::memcpy(in + 1, e, kErrorBytes);
  shake256(out, kConfirmBytes, in, sizeof in);
  common::secure_wipe(in, sizeof in);
}

}  // namespace

void keypair(uint8_t* public_key, uint8_t* secret_key, common::RandomSource& random) {
  RandomScope scope(random);
  common::SecretBytes core(kCoreSecretKeyBytes);
  PQCLEAN_MCELIECE460896_CLEAN_crypto_kem_keypair(public_key, core.data());
  // Leaves out the 40-byte header and moves s to the front: the key handed out is s (576 bytes),
  // then g and the control bits (12992 bytes), 13568 in all.
  const uint8_t* g = core.data() + kCoreHeader;
  const uint8_t* s = g + kIrrBytes + kCondBytes;
  std::memcpy(secret_key, s, kErrorBytes);
  std::memcpy(secret_key + kErrorBytes, g, kIrrBytes + kCondBytes);
}

void encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key,
            common::RandomSource& random) {
  RandomScope scope(random);
  uint8_t e[kErrorBytes];
  // Writes the syndrome to the ciphertext and the error vector to e. Its random bytes come through
  // t_random, so the scope above must already be open.
  PQCLEAN_MCELIECE460896_CLEAN_encrypt(ciphertext, public_key, e);
  confirm(ciphertext + kSyndromeBytes, e);

  // The session key hashes 1 + 576 + 188 = 765 bytes. The ciphertext must be complete,
  // confirmation included, before it is copied in.
  uint8_t pre[1 + kErrorBytes + kCiphertextBytes];
  pre[0] = 1;
  std::memcpy(pre + 1, e, kErrorBytes);
  std::memcpy(pre + 1 + kErrorBytes, ciphertext, kCiphertextBytes);
  shake256(shared_secret, 32, pre, sizeof pre);
  common::secure_wipe(e, sizeof e);
  common::secure_wipe(pre, sizeof pre);
}

// Reports no failure to the caller: a bad ciphertext still produces a shared secret, one derived
// from s instead of e.
void decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key) {
  const uint8_t* s = secret_key;
  uint8_t e[kErrorBytes];
  // decrypt() returns 0 when it found an error vector of weight t matching C0.
  const int decode_failed = PQCLEAN_MCELIECE460896_CLEAN_decrypt(e, secret_key + kErrorBytes,
                                                                  ciphertext);
  uint8_t c1[kConfirmBytes];
  confirm(c1, e);
  uint8_t diff = 0;
  // Collects the differences of all 32 bytes without stopping early; diff stays 0 only when every
  // byte matches.
  for (size_t i = 0; i < kConfirmBytes; ++i) diff |= uint8_t(c1[i] ^ ciphertext[kSyndromeBytes + i]);

  uint16_t fail16 = uint16_t(uint16_t(diff) | uint16_t(decode_failed & 0xFF));
  // For example, 0 gives 255 >> 8 = 0, while 1 gives 256 >> 8 = 1. Subtracting 1 below then makes
  // the mask 0xFF on success and 0 on failure.
  fail16 = uint16_t((fail16 + 0xFF) >> 8);  // 1 if any bit set, else 0
  const uint8_t ok_mask = uint8_t(fail16 - 1);

  uint8_t pre[1 + kErrorBytes + kCiphertextBytes];
  pre[0] = uint8_t(ok_mask & 1);
  for (size_t i = 0; i < kErrorBytes; ++i) {
    // Picks e or s by mask instead of by branch. With the prefix 0 set above, a rejected
    // ciphertext gives the same secret each time it is decapsulated with the same key.
    pre[1 + i] = uint8_t((ok_mask & e[i]) | (~ok_mask & s[i]));
  }
  std::memcpy(pre + 1 + kErrorBytes, ciphertext, kCiphertextBytes);
  shake256(shared_secret, 32, pre, sizeof pre);
  common::secure_wipe(e, sizeof e);
  common::secure_wipe(c1, sizeof c1);
  common::secure_wipe(pre, sizeof pre);
}

}  // namespace oqs::mceliece460896::reference

extern "C" int oqs_mceliece_reference_randombytes(uint8_t* out, size_t n) {
  using oqs::mceliece460896::reference::t_random;
  // Only keypair() and encaps() open a scope, so a request for random bytes from anywhere else
  // ends the process instead of returning an unfilled buffer.
  if (t_random == nullptr) {
    std::fputs("reference McEliece used outside a call that supplies randomness\n", stderr);
    std::abort();
  }
  t_random->fill(std::span<uint8_t>(out, n));
  return 0;
}
