// OQS_SIG_new and friends: the signature schemes this system offers. The
// Dilithium names are our round-3 Dilithium (oqs/dilithium.h), Falcon is
// PQClean's.
#include <strings.h>

#include "oqs/dilithium.h"
#include "oqs/oqs.h"

extern "C" {
#include "crypto_sign/falcon-1024/clean/api.h"
#include "crypto_sign/falcon-512/clean/api.h"
}

namespace {

// Collapses PQClean's integer results into the two statuses used here: 0 is success and any other
// value becomes OQS_ERROR.
OQS_STATUS status(int rc) { return rc == 0 ? OQS_SUCCESS : OQS_ERROR; }

// One adapter set per PQClean scheme prefix.
#define WENDRAL_PQCLEAN_SIG(P)                                                             \
  OQS_STATUS P##_keypair(uint8_t* pk, uint8_t* sk) {                                       \
    return status(PQCLEAN_##P##_CLEAN_crypto_sign_keypair(pk, sk));                        \
  }                                                                                        \
  OQS_STATUS P##_sign(uint8_t* sig, size_t* sig_len, const uint8_t* m, size_t m_len,       \
                      const uint8_t* sk) {                                                 \
    return status(PQCLEAN_##P##_CLEAN_crypto_sign_signature(sig, sig_len, m, m_len, sk));  \
  }                                                                                        \
  OQS_STATUS P##_verify(const uint8_t* m, size_t m_len, const uint8_t* sig, size_t sig_len, \
                        const uint8_t* pk) {                                               \
    return status(PQCLEAN_##P##_CLEAN_crypto_sign_verify(sig, sig_len, m, m_len, pk));     \
  }

// Each use defines three functions, here FALCON512_keypair, FALCON512_sign and FALCON512_verify,
// whose signatures fit the function pointers of OQS_SIG. The verify adapter also reorders its
// arguments: OQS_SIG passes the message first, PQClean expects the signature first.
WENDRAL_PQCLEAN_SIG(FALCON512)
WENDRAL_PQCLEAN_SIG(FALCON1024)
#undef WENDRAL_PQCLEAN_SIG

#define WENDRAL_SIG_RECORD(NAME, VERSION, LEVEL, P)                                       \
  OQS_SIG {                                                                               \
    NAME, VERSION, LEVEL, true, PQCLEAN_##P##_CLEAN_CRYPTO_PUBLICKEYBYTES,                 \
        PQCLEAN_##P##_CLEAN_CRYPTO_SECRETKEYBYTES, PQCLEAN_##P##_CLEAN_CRYPTO_BYTES,       \
        P##_keypair, P##_sign, P##_verify                                                 \
  }

// Our round-3 Dilithium, version 3.1.
template <const oqs::dilithium::Params& P>
constexpr OQS_SIG dilithium_record() {
  namespace d = oqs::dilithium;
  // The initializers are positional and must follow the field order of OQS_SIG; the bare true is
  // euf_cma. The parameter set is a template argument because the record's function pointers have
  // no place to pass one, so each set needs its own functions.
  return OQS_SIG{P.name,
                 "3.1",
                 P.nist_level,
                 true,
                 P.public_key_bytes(),
                 P.secret_key_bytes(),
                 P.signature_bytes(),
                 d::oqs_keypair<P>,
                 d::oqs_sign<P>,
                 d::oqs_verify<P>};
}

// The single list of signature schemes on offer, searched from the top by OQS_SIG_new. Names must
// differ by more than case, since the first match wins and a later duplicate could not be reached.
const OQS_SIG kSigs[] = {
    dilithium_record<oqs::dilithium::kDilithium2>(),
    dilithium_record<oqs::dilithium::kDilithium3>(),
    dilithium_record<oqs::dilithium::kDilithium5>(),
    WENDRAL_SIG_RECORD(OQS_SIG_alg_falcon_512, "20211101", 1, FALCON512),
    WENDRAL_SIG_RECORD(OQS_SIG_alg_falcon_1024, "20211101", 5, FALCON1024),
};
#undef WENDRAL_SIG_RECORD

}  // namespace

extern "C" {

OQS_SIG* OQS_SIG_new(const char* method_name) {
  if (method_name == nullptr) return nullptr;
  for (const OQS_SIG& s : kSigs) {
    // Case is ignored but spelling is not: "falcon-512" finds Falcon-512, "Falcon512" finds
    // nothing. The caller gets its own heap copy, so freeing it leaves the table intact.
    if (strcasecmp(method_name, s.method_name) == 0) return new OQS_SIG(s);
  }
  return nullptr;
}

// Pairs with the new in OQS_SIG_new, so a record from malloc must not be passed here. Deleting
// NULL does nothing.
void OQS_SIG_free(OQS_SIG* sig) { delete sig; }

OQS_STATUS OQS_SIG_keypair(const OQS_SIG* sig, uint8_t* public_key, uint8_t* secret_key) {
  // Only the record and its function pointer are checked. The key buffers are passed on as they
  // are, so the caller must provide length_public_key and length_secret_key bytes.
  if (sig == nullptr || sig->keypair == nullptr) return OQS_ERROR;
  return sig->keypair(public_key, secret_key);
}

OQS_STATUS OQS_SIG_sign(const OQS_SIG* sig, uint8_t* signature, size_t* signature_len,
                        const uint8_t* message, size_t message_len, const uint8_t* secret_key) {
  if (sig == nullptr || sig->sign == nullptr) return OQS_ERROR;
  // The signature buffer must hold length_signature bytes, the maximum; the length in use comes
  // back through signature_len.
  return sig->sign(signature, signature_len, message, message_len, secret_key);
}

OQS_STATUS OQS_SIG_verify(const OQS_SIG* sig, const uint8_t* message, size_t message_len,
                          const uint8_t* signature, size_t signature_len,
                          const uint8_t* public_key) {
  // A missing record gives the same OQS_ERROR that the Falcon adapters give for a refused
  // signature, so callers cannot tell the two apart by status.
  if (sig == nullptr || sig->verify == nullptr) return OQS_ERROR;
  return sig->verify(message, message_len, signature, signature_len, public_key);
}

}  // extern "C"
