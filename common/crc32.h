#pragma once
// CRC-32 as IEEE 802.3, zlib and PNG define it (reflected polynomial 0xEDB88320,
// initial value all ones, final complement). Used by the tunnel's fragment
// checksum and by STUN's FINGERPRINT (RFC 5389 section 15.5).

#include <cstdint>
#include <span>

namespace common {

// Incremental form: start with Crc32{}, feed any number of spans, read value().
class Crc32 {
 public:
  void update(std::span<const uint8_t> data);
  [[nodiscard]] uint32_t value() const { return ~state_; }

 private:
  uint32_t state_ = 0xFFFFFFFFu;
};

// The CRC-32 of one buffer ("123456789" gives 0xCBF43926).
[[nodiscard]] uint32_t crc32(std::span<const uint8_t> data);

}  // namespace common
