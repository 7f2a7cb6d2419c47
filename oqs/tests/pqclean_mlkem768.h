#pragma once
// PQClean's ML-KEM-768, the reference our Kyber768 is checked against: the
// deterministic entry points, declared here because its kem.h is not meant
// for inclusion from C++.

#include <cstdint>

extern "C" {
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(uint8_t* pk, uint8_t* sk,
                                                     const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(uint8_t* ct, uint8_t* ss, const uint8_t* pk,
                                                 const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk);
}
