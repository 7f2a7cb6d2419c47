#pragma once
// Sampling and bit packing of Dilithium polynomials. Internal to Dilithium.
//
// Nonces are 16-bit values appended to the seed in little-endian order.

#include <cstdint>
#include <span>

#include "oqs/dilithium/arith.h"

namespace oqs::dilithium {

// ExpandA's entry: coefficients uniform in [0, q) by rejection from the
// 23-bit little-endian triples of SHAKE-128(rho || nonce).
void sample_uniform(std::span<const uint8_t, 32> rho, uint16_t nonce, Poly& a);
// The secret vectors' polynomials: coefficients uniform in [-eta, eta] by
// rejection from the half-bytes (low half first) of SHAKE-256(seed || nonce);
// eta is 2 or 4.
void sample_eta(unsigned eta, std::span<const uint8_t, 64> seed, uint16_t nonce, Poly& a);
// ExpandMask's polynomial: gamma1 - (a `bits`-bit field of SHAKE-256(seed || nonce)),
// coefficients in (-gamma1, gamma1] for gamma1 = 2^(bits - 1).
void sample_gamma1(unsigned bits, std::span<const uint8_t, 64> seed, uint16_t nonce, Poly& a);
// SampleInBall: tau coefficients +-1, the rest 0, from SHAKE-256(c~).
void sample_in_ball(unsigned tau, std::span<const uint8_t, 32> seed, Poly& c);

// Coefficients as `bits`-bit fields of a little-endian bit string (32 * bits
// bytes). pack_plain writes a[i], which must lie in [0, 2^bits); pack_offset
// writes base - a[i], which must lie there. The unpackers invert them.
void pack_plain(const Poly& a, unsigned bits, std::span<uint8_t> out);
void unpack_plain(std::span<const uint8_t> in, unsigned bits, Poly& a);
void pack_offset(const Poly& a, int32_t base, unsigned bits, std::span<uint8_t> out);
void unpack_offset(std::span<const uint8_t> in, int32_t base, unsigned bits, Poly& a);

}  // namespace oqs::dilithium
