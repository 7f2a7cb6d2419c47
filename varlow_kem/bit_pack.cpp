/*
 * Converts between coefficient arrays and packed bytes through a 32-bit accumulator: new bits
 * enter above the pending ones, and finished bytes or coefficients leave at the bottom. The
 * exported overloads only choose the coefficient width for the two templates, so both widths share
 * one layout.
 */
#include "varlow_kem/bit_pack.h"

namespace varlow {
namespace {

// The accumulator holds fewer than 8 + bits pending bits: 32 bits serve up to 24.
template <class Coeff>
void pack(std::span<const Coeff> coeffs, unsigned bits, std::span<uint8_t> out) {
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  uint32_t acc = 0;
  unsigned pending = 0;
  size_t o = 0;
  for (Coeff c : coeffs) {
    acc |= (uint32_t(c) & mask) << pending;
    pending += bits;
    // With 13-bit coefficients the first leaves 5 bits pending and the second makes that 18, which
    // gives two bytes and leaves 2. Leftover bits at the end are not written, so the total must
    // fill whole bytes.
    while (pending >= 8) {
      out[o++] = uint8_t(acc);
      acc >>= 8;
      pending -= 8;
    }
  }
}

template <class Coeff>
void unpack(std::span<const uint8_t> in, unsigned bits, std::span<Coeff> coeffs) {
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  uint32_t acc = 0;
  unsigned pending = 0;
  size_t i = 0;
  for (Coeff& c : coeffs) {
    // Bytes are fetched only when a coefficient lacks bits, so nothing past the last needed byte
    // is read.
    while (pending < bits) {
      acc |= uint32_t(in[i++]) << pending;
      pending += 8;
    }
    c = Coeff(acc & mask);
    acc >>= bits;
    pending -= bits;
  }
}

}  // namespace

void pack_bits(std::span<const uint16_t> coeffs, unsigned bits, std::span<uint8_t> out) {
  pack(coeffs, bits, out);
}

void unpack_bits(std::span<const uint8_t> in, unsigned bits, std::span<uint16_t> coeffs) {
  unpack(in, bits, coeffs);
}

void pack_bits(std::span<const uint32_t> coeffs, unsigned bits, std::span<uint8_t> out) {
  pack(coeffs, bits, out);
}

void unpack_bits(std::span<const uint8_t> in, unsigned bits, std::span<uint32_t> coeffs) {
  unpack(in, bits, coeffs);
}

}  // namespace varlow
