#pragma once
// The bit reversal that orders the NTT's powers of the root of unity (our
// Kyber768 and Dilithium build their tables with it at compile time).

namespace oqs {

// i's lowest `bits` bits in reverse order.
constexpr unsigned bit_reverse(unsigned i, unsigned bits) {
  unsigned r = 0;
  for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

}  // namespace oqs
