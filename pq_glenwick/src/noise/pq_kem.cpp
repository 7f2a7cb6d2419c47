/*
 * Runs the liboqs KEM calls behind length checks, so a wrong-sized key or a KEM failure comes back
 * as false. Each operation takes its algorithm from one shared set of records, filled on first use
 * and only read afterwards. That first use can end the process if an algorithm is missing.
 */
#include "pq_glenwick/src/noise/pq_kem.h"

#include <cstdlib>

#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise::pq {

namespace {

const OQS_KEM* require(const char* name, std::string_view missing) {
  const OQS_KEM* kem = OQS_KEM_new(name);
  if (kem == nullptr) {
    common::log::error(kHandshakeTarget, "{}", missing);
    // std::abort runs no destructors or exit handlers, so the line has to be flushed first or it
    // could be lost.
    common::log::flush();
    std::abort();
  }
  return kem;  // kept for the life of the process
}

KemRecords look_up() {
  // The library is initialised before the first lookup. The braces evaluate left to right, so if
  // several algorithms are missing, McEliece is the one reported.
  OQS_init();
  return KemRecords{require(OQS_KEM_alg_classic_mceliece_460896, "McEliece460896 unavailable"),
                    require(OQS_KEM_alg_varlow, "Varlow kem not found"),
                    require(OQS_KEM_alg_kyber_768, "Kyber768 kem not found")};
}

}  // namespace

const KemRecords& kem_records() {
  // A function-local static: concurrent first callers wait for a single look_up.
  static const KemRecords records = look_up();
  return records;
}

bool mceliece_encaps(std::span<uint8_t, kMcElieceCiphertextBytes> ciphertext,
                     common::SecretArray<32>& shared_secret, std::span<const uint8_t> public_key) {
  const OQS_KEM* kem = kem_records().mceliece;
  // liboqs receives bare pointers without lengths, so sizes must be settled here. The ciphertext
  // test compares our compile-time constant with the library's own record.
  if (public_key.size() != kem->length_public_key || ciphertext.size() != kem->length_ciphertext) {
    return false;
  }
  return OQS_KEM_encaps(kem, ciphertext.data(), shared_secret.data(), public_key.data()) ==
         OQS_SUCCESS;
}

bool mceliece_decaps(common::SecretArray<32>& shared_secret,
                     std::span<const uint8_t, kMcElieceCiphertextBytes> ciphertext,
                     std::span<const uint8_t> secret_key) {
  const OQS_KEM* kem = kem_records().mceliece;
  if (secret_key.size() != kem->length_secret_key || ciphertext.size() != kem->length_ciphertext) {
    return false;
  }
  return OQS_KEM_decaps(kem, shared_secret.data(), ciphertext.data(), secret_key.data()) ==
         OQS_SUCCESS;
}

bool varlow_decaps(common::SecretArray<32>& shared_secret,
                   std::span<const uint8_t, kVarlowCiphertextBytes> ciphertext,
                   std::span<const uint8_t> secret_key) {
  const OQS_KEM* kem = kem_records().varlow;
  if (secret_key.size() != kem->length_secret_key || ciphertext.size() != kem->length_ciphertext) {
    return false;
  }
  return OQS_KEM_decaps(kem, shared_secret.data(), ciphertext.data(), secret_key.data()) ==
         OQS_SUCCESS;
}

}  // namespace glenwick::noise::pq
