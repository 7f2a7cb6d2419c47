// OQS_KEM_new and friends: the registry of the KEMs this system offers.
#include <strings.h>

#include "oqs/kyber768.h"
#include "oqs/mceliece460896.h"
#include "oqs/oqs.h"
#include "varlow_kem/varlow_kem.h"

namespace {

OQS_STATUS mceliece_keypair(uint8_t* pk, uint8_t* sk) {
  return oqs::mceliece460896::keypair(pk, sk);
}
OQS_STATUS mceliece_encaps(uint8_t* ct, uint8_t* ss, const uint8_t* pk) {
  return oqs::mceliece460896::encaps(ct, ss, pk);
}
OQS_STATUS mceliece_decaps(uint8_t* ss, const uint8_t* ct, const uint8_t* sk) {
  return oqs::mceliece460896::decaps(ss, ct, sk);
}

// Initialised by position, so the entries must follow the field order of OQS_KEM; two of the four
// adjacent lengths swapped would still compile.
const OQS_KEM kMcEliece = {
    OQS_KEM_alg_classic_mceliece_460896,
    "SUPERCOP-20191221",
    3,
    true,
    oqs::mceliece460896::kPublicKeyBytes,
    oqs::mceliece460896::kSecretKeyBytes,
    oqs::mceliece460896::kCiphertextBytes,
    oqs::mceliece460896::kSharedSecretBytes,
    mceliece_keypair,
    mceliece_encaps,
    mceliece_decaps,
};

// The ciphertext length must stay the (10, 4) one, because oqs_encaps writes and oqs_decaps reads
// exactly that many bytes.
const OQS_KEM kKyber768 = {
    OQS_KEM_alg_kyber_768,
    "FIPS203",
    3,
    true,
    oqs::kyber768::kPublicKeyBytes,
    oqs::kyber768::kSecretKeyBytes,
    oqs::kyber768::kCiphertextBytes10_4,
    oqs::kyber768::kSharedSecretBytes,
    oqs::kyber768::oqs_keypair,
    oqs::kyber768::oqs_encaps,
    oqs::kyber768::oqs_decaps,
};

// IND-CPA only (no re-encryption on decapsulation), hence ind_cca false.
const OQS_KEM kVarlow = {
    OQS_KEM_alg_varlow,
    "Saber round 3 reference, Varlow parameters",
    3,
    false,
    varlow::kPublicKeyBytes,
    varlow::kSecretKeyBytes,
    varlow::kCiphertextBytes,
    varlow::kSharedSecretBytes,
    OQS_KEM_saber_varlow_keypair,
    OQS_KEM_saber_varlow_encaps,
    OQS_KEM_saber_varlow_decaps,
};

// OQS_KEM_new finds only what is listed here, and the first entry with a matching name wins.
const OQS_KEM* const kKems[] = {&kMcEliece, &kKyber768, &kVarlow};

}  // namespace

extern "C" {

// Nothing to set up: the algorithms here keep no global state and the random
// source is the kernel's. Kept for callers written against liboqs.
void OQS_init(void) {}

// Matches the name without regard to case and returns a heap copy of the record, which the caller
// owns and releases with OQS_KEM_free. A null or unlisted name gives null.
OQS_KEM* OQS_KEM_new(const char* method_name) {
  if (method_name == nullptr) return nullptr;
  for (const OQS_KEM* k : kKems) {
    if (strcasecmp(method_name, k->method_name) == 0) return new OQS_KEM(*k);
  }
  return nullptr;
}

// Null is allowed, as delete ignores it; anything else must come from OQS_KEM_new and be freed
// once.
void OQS_KEM_free(OQS_KEM* kem) { delete kem; }

OQS_STATUS OQS_KEM_keypair(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key) {
  // Only the record and its function pointer are checked. The buffers must already have the
  // lengths the record states.
  if (kem == nullptr || kem->keypair == nullptr) return OQS_ERROR;
  return kem->keypair(public_key, secret_key);
}

OQS_STATUS OQS_KEM_encaps(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret,
                          const uint8_t* public_key) {
  if (kem == nullptr || kem->encaps == nullptr) return OQS_ERROR;
  return kem->encaps(ciphertext, shared_secret, public_key);
}

OQS_STATUS OQS_KEM_decaps(const OQS_KEM* kem, uint8_t* shared_secret, const uint8_t* ciphertext,
                          const uint8_t* secret_key) {
  // OQS_SUCCESS does not prove that the ciphertext was genuine: the Kyber768 and McEliece entries
  // answer a damaged one with a different secret.
  if (kem == nullptr || kem->decaps == nullptr) return OQS_ERROR;
  return kem->decaps(shared_secret, ciphertext, secret_key);
}

}  // extern "C"
