#pragma once
// Polynomial coefficients as one little-endian bit string: `bits` bits per
// coefficient, each coefficient's lowest bit first, coefficient 0 first. Shared
// by the Varlow KEM, our Kyber768 and our Dilithium (all pack this way).

#include <cstdint>
#include <span>

namespace varlow {

// out.size() must be coeffs.size() * bits / 8 (bits 1 to 16; only the low
// `bits` bits of each coefficient are written).
void pack_bits(std::span<const uint16_t> coeffs, unsigned bits, std::span<uint8_t> out);
// The inverse: coeffs.size() * bits / 8 bytes of `in` are read.
void unpack_bits(std::span<const uint8_t> in, unsigned bits, std::span<uint16_t> coeffs);

// The same for wider coefficients: bits 1 to 24.
void pack_bits(std::span<const uint32_t> coeffs, unsigned bits, std::span<uint8_t> out);
void unpack_bits(std::span<const uint8_t> in, unsigned bits, std::span<uint32_t> coeffs);

}  // namespace varlow
