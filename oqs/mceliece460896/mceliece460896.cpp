/*
 * Implements key encapsulation on top of the encoder, decoder and key generator. encaps draws an
 * error vector e, sends its syndrome with a hash confirming e, and derives the shared secret from
 * e and the ciphertext. decaps recovers e, checks the hash and derives the same secret, or an
 * unrelated one from s when decoding or the check fails. The pointer overloads add the fixed sizes
 * and, where randomness is needed, the OQS source.
 */
#include "oqs/mceliece460896.h"

#include "common/secret.h"
#include "oqs/mceliece460896/bits.h"
#include "oqs/mceliece460896/decoder.h"
#include "oqs/mceliece460896/encoder.h"
#include "oqs/mceliece460896/key_generator.h"
#include "varlow_kem/keccak.h"

namespace oqs::mceliece460896 {
namespace {

static_assert(kSyndromeBytes + kConfirmBytes == kCiphertextBytes);
static_assert(kErrorBytes + kGoppaBytes + kControlBytes == kSecretKeyBytes);
static_assert(kRows * kPkRowBytes == kPublicKeyBytes);

// SHAKE256(prefix || e || rest)[0..out.size()].
void hash(std::span<uint8_t> out, uint8_t prefix, std::span<const uint8_t> e,
          std::span<const uint8_t> rest = {}) {
  // The prefix separates the uses: 2 for the confirmation hash, 1 for the shared secret, 0 for the
  // secret of a rejected ciphertext.
  varlow::KeccakSponge h = varlow::KeccakSponge::shake256();
  h.absorb(std::span<const uint8_t>(&prefix, 1));
  h.absorb(e);
  h.absorb(rest);
  h.squeeze(out);
}

// OQS_randombytes as a RandomSource: the OQS entry points draw from it like
// the other OQS algorithms, so a source set through
// OQS_randombytes_custom_algorithm serves McEliece too.
class OqsRandom final : public common::RandomSource {
 public:
  void fill(std::span<uint8_t> out) override { OQS_randombytes(out.data(), out.size()); }
};

}  // namespace

void keypair(std::span<uint8_t, kPublicKeyBytes> public_key,
             std::span<uint8_t, kSecretKeyBytes> secret_key, common::RandomSource& random) {
  common::SecretArray<kSeedBytes> seed;
  random.fill(seed.span());
  generate_key_pair(public_key.data(), secret_key.data(), seed.data());
}

void encaps(std::span<uint8_t, kCiphertextBytes> ciphertext,
            std::span<uint8_t, kSharedSecretBytes> shared_secret,
            std::span<const uint8_t, kPublicKeyBytes> public_key, common::RandomSource& random) {
  common::SecretArray<kErrorBytes> e;
  fixed_weight_vector(e.data(), random);
  syndrome(ciphertext.data(), public_key.data(), e.data());
  // Fills bytes 156..187, so it must come before the next hash, which absorbs the whole
  // ciphertext.
  hash(ciphertext.subspan<kSyndromeBytes>(), 2, e.span());
  hash(shared_secret, 1, e.span(), ciphertext);
}

void decaps(std::span<uint8_t, kSharedSecretBytes> shared_secret,
            std::span<const uint8_t, kCiphertextBytes> ciphertext,
            std::span<const uint8_t, kSecretKeyBytes> secret_key) {
  const uint8_t* s = secret_key.data();
  common::SecretArray<kErrorBytes> e;
  common::SecretArray<kConfirmBytes> c1;
  common::SecretArray<kErrorBytes> chosen;
  uint64_t ok = decode(e.data(), s + kErrorBytes, s + kErrorBytes + kGoppaBytes,
                       ciphertext.data());
  hash(c1.span(), 2, e.span());
  uint64_t diff = 0;
  // Differences are gathered over all 32 bytes with no early exit, so the time does not show where
  // a mismatch lies.
  for (size_t i = 0; i < kConfirmBytes; ++i) diff |= c1[i] ^ ciphertext[kSyndromeBytes + i];
  // Equal hashes give diff 0, and 0 - 1 is all ones, leaving ok as decode set it; otherwise 1 - 1
  // clears it.
  ok &= nonzero(diff) - 1;

  const uint8_t keep = uint8_t(ok);  // 0xFF: e, 0x00: s
  for (size_t i = 0; i < kErrorBytes; ++i) chosen[i] = uint8_t((keep & e[i]) | (~keep & s[i]));
  // On success this repeats the second hash of encaps; on failure prefix 0 and s give a result
  // that stays the same for each repeat of that ciphertext.
  hash(shared_secret, uint8_t(keep & 1), chosen.span(), ciphertext);
}

// Each buffer must have the full fixed size, since a raw pointer carries no length.
OQS_STATUS keypair(uint8_t* public_key, uint8_t* secret_key) {
  OqsRandom random;
  keypair(std::span<uint8_t, kPublicKeyBytes>(public_key, kPublicKeyBytes),
          std::span<uint8_t, kSecretKeyBytes>(secret_key, kSecretKeyBytes),
          random);
  return OQS_SUCCESS;
}

OQS_STATUS encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key) {
  OqsRandom random;
  encaps(std::span<uint8_t, kCiphertextBytes>(ciphertext, kCiphertextBytes),
         std::span<uint8_t, kSharedSecretBytes>(shared_secret, kSharedSecretBytes),
         std::span<const uint8_t, kPublicKeyBytes>(public_key, kPublicKeyBytes),
         random);
  return OQS_SUCCESS;
}

OQS_STATUS decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key) {
  decaps(std::span<uint8_t, kSharedSecretBytes>(shared_secret, kSharedSecretBytes),
         std::span<const uint8_t, kCiphertextBytes>(ciphertext, kCiphertextBytes),
         std::span<const uint8_t, kSecretKeyBytes>(secret_key, kSecretKeyBytes));
  // Also returned for a rejected ciphertext; the failure shows only in shared secrets that differ.
  return OQS_SUCCESS;
}

}  // namespace oqs::mceliece460896
