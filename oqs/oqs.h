#pragma once
// The liboqs interface this system uses, with liboqs's names, record layouts
// and status values. Served by our own Classic McEliece 460896, Kyber768 and
// round-3 Dilithium, PQClean's C code (Falcon), and the Varlow KEM.
//
// Thread-safety: OQS_init may be called from any thread, any number of times.
// Records returned by OQS_KEM_new / OQS_SIG_new are immutable; their functions
// share no state and may run on several threads at once.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OQS_ERROR = -1,
  OQS_SUCCESS = 0,
  OQS_EXTERNAL_LIB_ERROR_OPENSSL = 50,
} OQS_STATUS;

typedef struct OQS_KEM {
  const char* method_name;
  const char* alg_version;
  uint8_t claimed_nist_level;
  bool ind_cca;
  size_t length_public_key;
  size_t length_secret_key;
  size_t length_ciphertext;
  size_t length_shared_secret;
  OQS_STATUS (*keypair)(uint8_t* public_key, uint8_t* secret_key);
  OQS_STATUS (*encaps)(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
  OQS_STATUS (*decaps)(uint8_t* shared_secret, const uint8_t* ciphertext,
                       const uint8_t* secret_key);
} OQS_KEM;

typedef struct OQS_SIG {
  const char* method_name;
  const char* alg_version;
  uint8_t claimed_nist_level;
  bool euf_cma;
  size_t length_public_key;
  size_t length_secret_key;
  size_t length_signature;  // the maximum
  OQS_STATUS (*keypair)(uint8_t* public_key, uint8_t* secret_key);
  OQS_STATUS (*sign)(uint8_t* signature, size_t* signature_len, const uint8_t* message,
                     size_t message_len, const uint8_t* secret_key);
  OQS_STATUS (*verify)(const uint8_t* message, size_t message_len, const uint8_t* signature,
                       size_t signature_len, const uint8_t* public_key);
} OQS_SIG;

// Names as liboqs spells them.
#define OQS_KEM_alg_classic_mceliece_460896 "Classic-McEliece-460896"
#define OQS_KEM_alg_kyber_768 "Kyber768"
#define OQS_KEM_alg_varlow "Varlow-KEM"
#define OQS_SIG_alg_dilithium_2 "Dilithium2"
#define OQS_SIG_alg_dilithium_3 "Dilithium3"
#define OQS_SIG_alg_dilithium_5 "Dilithium5"
#define OQS_SIG_alg_falcon_512 "Falcon-512"
#define OQS_SIG_alg_falcon_1024 "Falcon-1024"

void OQS_init(void);

// A new record for the named algorithm (matched without regard to case), or
// NULL when the name is unknown. Free it with OQS_KEM_free / OQS_SIG_free.
OQS_KEM* OQS_KEM_new(const char* method_name);
void OQS_KEM_free(OQS_KEM* kem);
OQS_STATUS OQS_KEM_keypair(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS OQS_KEM_encaps(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret,
                          const uint8_t* public_key);
OQS_STATUS OQS_KEM_decaps(const OQS_KEM* kem, uint8_t* shared_secret, const uint8_t* ciphertext,
                          const uint8_t* secret_key);

OQS_SIG* OQS_SIG_new(const char* method_name);
void OQS_SIG_free(OQS_SIG* sig);
OQS_STATUS OQS_SIG_keypair(const OQS_SIG* sig, uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS OQS_SIG_sign(const OQS_SIG* sig, uint8_t* signature, size_t* signature_len,
                        const uint8_t* message, size_t message_len, const uint8_t* secret_key);
OQS_STATUS OQS_SIG_verify(const OQS_SIG* sig, const uint8_t* message, size_t message_len,
                          const uint8_t* signature, size_t signature_len,
                          const uint8_t* public_key);

// The Varlow KEM's entry points (varlow_kem/varlow_kem.h): public key 896,
// secret key 1248, ciphertext 960, shared secret 32 bytes.
OQS_STATUS OQS_KEM_saber_varlow_keypair(uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS OQS_KEM_saber_varlow_encaps(uint8_t* ciphertext, uint8_t* shared_secret,
                                       const uint8_t* public_key);
OQS_STATUS OQS_KEM_saber_varlow_decaps(uint8_t* shared_secret, const uint8_t* ciphertext,
                                       const uint8_t* secret_key);

// The kernel's CSPRNG (getrandom) unless replaced below; never fails (aborts if
// the kernel cannot deliver).
void OQS_randombytes(uint8_t* random_array, size_t bytes_to_read);
// Replaces the source of OQS_randombytes (the kernel's CSPRNG) with
// `algorithm_ptr`, or puts the kernel's back when it is NULL. For known-answer
// tests only: any thread may call it, but a replaced source serves every
// thread of the process.
void OQS_randombytes_custom_algorithm(void (*algorithm_ptr)(uint8_t*, size_t));
// Wipes then frees; NULL is allowed.
void OQS_MEM_secure_free(void* ptr, size_t len);
// Wipes in a way the compiler may not remove.
void OQS_MEM_cleanse(void* ptr, size_t len);

#ifdef __cplusplus
}
#endif
