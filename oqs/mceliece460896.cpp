/*
 * Wraps PQClean's Niederreiter core in a KEM whose ciphertext is the syndrome C0 followed by a
 * 32-byte confirmation hash C1 of the error vector e. keypair rearranges the core's secret key
 * into a shorter layout that decaps relies on. encaps and decaps both hash a tag byte, a 576-byte
 * vector and the whole ciphertext into the shared secret, and the two layouts must stay identical
 * for the keys to agree. When decoding or confirmation fails, decaps hashes the secret string s in
 * place of e and still reports success.
 */
#include "oqs/mceliece460896.h"

#include <cstring>
#include <vector>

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

namespace oqs::mceliece460896 {
namespace {

constexpr size_t kN = 4608;              // code length
constexpr size_t kErrorBytes = kN / 8;   // 576: e, and s
constexpr size_t kIrrBytes = 192;        // Goppa polynomial, t = 96 coefficients
constexpr size_t kCondBytes = 12800;     // Benes network control bits
constexpr size_t kSyndromeBytes = 156;   // C0
constexpr size_t kConfirmBytes = 32;     // C1
// PQClean's secret key: delta (32) || pivots (8) || g || control bits || s.
constexpr size_t kCoreSecretKeyBytes = PQCLEAN_MCELIECE460896_CLEAN_CRYPTO_SECRETKEYBYTES;
// 32 bytes of delta plus 8 of pivots; keypair drops both.
constexpr size_t kCoreHeader = 40;

static_assert(kSyndromeBytes + kConfirmBytes == kCiphertextBytes);
static_assert(kErrorBytes + kIrrBytes + kCondBytes == kSecretKeyBytes);
static_assert(kCoreHeader + kIrrBytes + kCondBytes + kErrorBytes == kCoreSecretKeyBytes);
static_assert(PQCLEAN_MCELIECE460896_CLEAN_CRYPTO_PUBLICKEYBYTES == kPublicKeyBytes);
static_assert(PQCLEAN_MCELIECE460896_CLEAN_CRYPTO_CIPHERTEXTBYTES == kSyndromeBytes);

// C1 = SHAKE256(0x02 || e), first 32 bytes.
void confirm(uint8_t out[kConfirmBytes], const uint8_t e[kErrorBytes]) {
  uint8_t in[1 + kErrorBytes];
  // The leading 2 keeps this hash apart from the shared-secret hashes, which start with 1 or 0.
  in[0] = 2;
  std::memcpy(in + 1, e, kErrorBytes);
  shake256(out, kConfirmBytes, in, sizeof in);
  common::secure_wipe(in, sizeof in);
}

}  // namespace

OQS_STATUS keypair(uint8_t* public_key, uint8_t* secret_key) {
  common::SecretBytes core(kCoreSecretKeyBytes);
  if (PQCLEAN_MCELIECE460896_CLEAN_crypto_kem_keypair(public_key, core.data()) != 0) {
    return OQS_ERROR;
  }
  const uint8_t* g = core.data() + kCoreHeader;
  // s sits last in the core's key, at 40 + 192 + 12800 = 13032, and moves to the front of ours. g
  // and the control bits follow at 576, the address decaps hands to the decoder.
  const uint8_t* s = g + kIrrBytes + kCondBytes;
  std::memcpy(secret_key, s, kErrorBytes);
  std::memcpy(secret_key + kErrorBytes, g, kIrrBytes + kCondBytes);
  return OQS_SUCCESS;
}

OQS_STATUS encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key) {
  uint8_t e[kErrorBytes];
  // encrypt fills in both C0 and e. C1 has to be appended before the hash below, which covers the
  // complete ciphertext.
  PQCLEAN_MCELIECE460896_CLEAN_encrypt(ciphertext, public_key, e);
  confirm(ciphertext + kSyndromeBytes, e);

  uint8_t pre[1 + kErrorBytes + kCiphertextBytes];
  pre[0] = 1;
  std::memcpy(pre + 1, e, kErrorBytes);
  std::memcpy(pre + 1 + kErrorBytes, ciphertext, kCiphertextBytes);
  shake256(shared_secret, kSharedSecretBytes, pre, sizeof pre);
  common::secure_wipe(e, sizeof e);
  common::secure_wipe(pre, sizeof pre);
  return OQS_SUCCESS;
}

OQS_STATUS decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key) {
  const uint8_t* s = secret_key;
  uint8_t e[kErrorBytes];
  // decrypt() returns 0 when it found an error vector of weight t matching C0.
  const int decode_failed = PQCLEAN_MCELIECE460896_CLEAN_decrypt(e, secret_key + kErrorBytes,
                                                                  ciphertext);
  uint8_t c1[kConfirmBytes];
  confirm(c1, e);
  uint8_t diff = 0;
  for (size_t i = 0; i < kConfirmBytes; ++i) diff |= uint8_t(c1[i] ^ ciphertext[kSyndromeBytes + i]);

  // ok_mask = 0xFF when decoding and confirmation both succeeded, else 0x00,
  // computed without branches.
  uint16_t fail16 = uint16_t(uint16_t(diff) | uint16_t(decode_failed & 0xFF));
  // 0 gives 0xFF >> 8 = 0, while 1 gives 0x100 >> 8 = 1 and 255 gives 0x1FE >> 8 = 1. Subtracting
  // one then turns 0 into 0xFF and 1 into 0x00.
  fail16 = uint16_t((fail16 + 0xFF) >> 8);  // 1 if any bit set, else 0
  const uint8_t ok_mask = uint8_t(fail16 - 1);

  uint8_t pre[1 + kErrorBytes + kCiphertextBytes];
  // 1 matches the tag encaps uses; a rejected ciphertext gets 0.
  pre[0] = uint8_t(ok_mask & 1);
  for (size_t i = 0; i < kErrorBytes; ++i) {
    // Reads e and s on both outcomes, so the choice does not show in the memory accesses.
    pre[1 + i] = uint8_t((ok_mask & e[i]) | (~ok_mask & s[i]));
  }
  std::memcpy(pre + 1 + kErrorBytes, ciphertext, kCiphertextBytes);
  shake256(shared_secret, kSharedSecretBytes, pre, sizeof pre);
  common::secure_wipe(e, sizeof e);
  common::secure_wipe(c1, sizeof c1);
  common::secure_wipe(pre, sizeof pre);
  return OQS_SUCCESS;
}

}  // namespace oqs::mceliece460896
