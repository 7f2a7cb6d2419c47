#pragma once
// Sampling, encoding and compression of Kyber768 polynomials (FIPS 203
// algorithms 4 to 8). Internal to Kyber768.

#include <cstdint>
#include <span>

#include "oqs/kyber768/arith.h"

namespace oqs::kyber768 {

inline constexpr size_t kPolyBytes = 384;  // 256 x 12 bits

// SampleNTT(SHAKE-128(rho || x || y)): uniform coefficients in [0, q).
void sample_ntt(std::span<const uint8_t, 32> rho, uint8_t x, uint8_t y, Poly& out);
// SamplePolyCBD_2(PRF_2(seed, nonce)) with PRF_2 = SHAKE-256, 128 bytes.
void sample_cbd2(std::span<const uint8_t, 32> seed, uint8_t nonce, Poly& out);

// ByteEncode_12 of a polynomial with coefficients in [0, q).
void encode12(const Poly& f, std::span<uint8_t, kPolyBytes> out);
// ByteDecode_12; false when a coefficient is not below q (the FIPS 203
// modulus check on a public key).
[[nodiscard]] bool decode12(std::span<const uint8_t, kPolyBytes> in, Poly& f);

// ByteEncode_d(Compress_d(f)) for f in [0, q); out has 32 d bytes.
void compress_encode(const Poly& f, unsigned d, std::span<uint8_t> out);
// Decompress_d(ByteDecode_d(in)); in has 32 d bytes.
void decode_decompress(std::span<const uint8_t> in, unsigned d, Poly& f);

// Decompress_1(ByteDecode_1(m)): each bit becomes 0 or 1665.
void from_message(std::span<const uint8_t, 32> m, Poly& f);
// ByteEncode_1(Compress_1(f)) for f in [0, q).
void to_message(const Poly& f, std::span<uint8_t, 32> m);

// Every coefficient to its representative in [0, q).
void make_canonical(Poly& f);

}  // namespace oqs::kyber768
