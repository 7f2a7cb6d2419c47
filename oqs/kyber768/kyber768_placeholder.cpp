// Kyber768 operations: not available yet; every call fails cleanly.
#include "oqs/kyber768.h"

namespace oqs::kyber768 {

OQS_STATUS oqs_keypair(uint8_t*, uint8_t*) { return OQS_ERROR; }
OQS_STATUS oqs_encaps(uint8_t*, uint8_t*, const uint8_t*) { return OQS_ERROR; }
OQS_STATUS oqs_decaps(uint8_t*, const uint8_t*, const uint8_t*) { return OQS_ERROR; }

}  // namespace oqs::kyber768
