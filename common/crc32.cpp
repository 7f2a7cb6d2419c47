/*
 * Computes CRC-32 one byte at a time through a 256-entry table built at compile time.
 */
#include "common/crc32.h"

#include <array>

namespace common {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

void Crc32::update(std::span<const uint8_t> data) {
  uint32_t c = state_;
  // state_ is kept without the final complement, so data split over several calls gives the same
  // value.
  for (uint8_t b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  state_ = c;
}

uint32_t crc32(std::span<const uint8_t> data) {
  Crc32 crc;
  crc.update(data);
  return crc.value();
}

}  // namespace common
