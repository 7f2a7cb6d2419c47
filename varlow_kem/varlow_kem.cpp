// The Varlow KEM's entry points, exported with liboqs's calling convention.
#include "varlow_kem/varlow_kem.h"

#include <cstdlib>

#include "oqs/oqs.h"
#include "varlow_kem/keccak.h"
#include "varlow_kem/varlow_cpa.h"

namespace varlow {
namespace {

// The operation's heap scratch area: zeroed on allocation, cleared and freed
// with OQS_MEM_secure_free.
class ScratchArea {
 public:
  // calloc returns storage aligned for ordinary types, so the block can be viewed as a Scratch.
  // The constructor does not report failure; callers test ok() first.
  ScratchArea() : mem_(std::calloc(1, kScratchBytes)) {}
  ~ScratchArea() { OQS_MEM_secure_free(mem_, kScratchBytes); }
  // Copying is deleted because two objects holding the same pointer would both free it in their
  // destructors.
  ScratchArea(const ScratchArea&) = delete;
  ScratchArea& operator=(const ScratchArea&) = delete;

  bool ok() const { return mem_ != nullptr; }
  // Call only after ok() returned true, since a null mem_ would be dereferenced. The static_assert
  // in varlow_cpa.h keeps Scratch within kScratchBytes.
  Scratch& get() { return *static_cast<Scratch*>(mem_); }

 private:
  void* mem_;
};

}  // namespace
}  // namespace varlow

extern "C" {

// The caller's buffers must hold 896 and 1248 bytes: the fixed-size spans state those lengths but
// cannot check a raw pointer. When allocation fails, neither buffer is touched.
OQS_STATUS OQS_KEM_saber_varlow_keypair(uint8_t* public_key, uint8_t* secret_key) {
  using namespace varlow;
  ScratchArea scratch;
  if (!scratch.ok()) return OQS_ERROR;
  varlow_cpa_keypair(std::span<uint8_t, kPublicKeyBytes>(public_key, kPublicKeyBytes),
                     std::span<uint8_t, kSecretKeyBytes>(secret_key, kSecretKeyBytes),
                     scratch.get());
  return OQS_SUCCESS;
}

OQS_STATUS OQS_KEM_saber_varlow_encaps(uint8_t* ciphertext, uint8_t* shared_secret,
                                       const uint8_t* public_key) {
  using namespace varlow;
  ScratchArea scratch;
  if (!scratch.ok()) return OQS_ERROR;
  uint8_t coins[kSeedBytes];
  uint8_t m_r[2 * kSeedBytes];  // (m, r): the two halves of SHA3-512(coins)
  OQS_randombytes(coins, sizeof(coins));
  // One 64-byte hash supplies both values: bytes 0 to 31 are the message and bytes 32 to 63 the
  // encryption seed.
  varlow_sha3_512(m_r, coins);
  const auto m = std::span<const uint8_t, kSeedBytes>(m_r, kSeedBytes);
  varlow_cpa_encrypt(m, std::span<const uint8_t, kSeedBytes>(m_r + kSeedBytes, kSeedBytes),
                     std::span<const uint8_t, kPublicKeyBytes>(public_key, kPublicKeyBytes),
                     std::span<uint8_t, kCiphertextBytes>(ciphertext, kCiphertextBytes),
                     scratch.get());
  // m is a view into m_r, not a copy, so this hash has to run before m_r is cleansed.
  varlow_sha3_256(std::span<uint8_t, kSharedSecretBytes>(shared_secret, kSharedSecretBytes), m);
  // These two buffers are on the stack, outside the area that ScratchArea's destructor clears, so
  // they are wiped here by hand.
  OQS_MEM_cleanse(coins, sizeof(coins));
  OQS_MEM_cleanse(m_r, sizeof(m_r));
  return OQS_SUCCESS;
}

OQS_STATUS OQS_KEM_saber_varlow_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                                       const uint8_t* secret_key) {
  using namespace varlow;
  ScratchArea scratch;
  if (!scratch.ok()) return OQS_ERROR;
  // The decrypted message goes into the output, which is then hashed in place.
  const auto ss = std::span<uint8_t, kSharedSecretBytes>(shared_secret, kSharedSecretBytes);
  // The message and the shared secret are both 32 bytes, which is what lets ss serve as the
  // decryption's output.
  varlow_cpa_decrypt(std::span<const uint8_t, kSecretKeyBytes>(secret_key, kSecretKeyBytes),
                     std::span<const uint8_t, kCiphertextBytes>(ciphertext, kCiphertextBytes),
                     ss, scratch.get());
  varlow_sha3_256(ss, ss);
  return OQS_SUCCESS;
}

}  // extern "C"
