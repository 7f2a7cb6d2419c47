#pragma once
// Classic McEliece 460896 over PQClean's round-4 portable code (the
// submission's reference implementation), in this system's framing and byte
// formats: the reference the tests and benchmarks hold our implementation
// against. Not for production use: its time depends on secret data in places
// and its key generation keeps about 0.8 MB on the stack.

#include <cstdint>

#include "common/random.h"

namespace oqs::mceliece460896::reference {

// Same sizes and formats as oqs/mceliece460896.h; the random bytes come from
// `random` in the same amounts and order as there.
void keypair(uint8_t* public_key, uint8_t* secret_key, common::RandomSource& random);
void encaps(uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key,
            common::RandomSource& random);
void decaps(uint8_t* shared_secret, const uint8_t* ciphertext, const uint8_t* secret_key);

}  // namespace oqs::mceliece460896::reference
