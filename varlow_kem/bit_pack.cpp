#include "varlow_kem/bit_pack.h"

namespace varlow {

void pack_bits(std::span<const uint16_t> coeffs, unsigned bits, std::span<uint8_t> out) {
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  uint32_t acc = 0;  // holds fewer than 8 + bits pending bits
  unsigned pending = 0;
  size_t o = 0;
  for (uint16_t c : coeffs) {
    acc |= (c & mask) << pending;
    pending += bits;
    while (pending >= 8) {
      out[o++] = uint8_t(acc);
      acc >>= 8;
      pending -= 8;
    }
  }
}

void unpack_bits(std::span<const uint8_t> in, unsigned bits, std::span<uint16_t> coeffs) {
  const uint32_t mask = (uint32_t(1) << bits) - 1;
  uint32_t acc = 0;
  unsigned pending = 0;
  size_t i = 0;
  for (uint16_t& c : coeffs) {
    while (pending < bits) {
      acc |= uint32_t(in[i++]) << pending;
      pending += 8;
    }
    c = uint16_t(acc & mask);
    acc >>= bits;
    pending -= bits;
  }
}

}  // namespace varlow
