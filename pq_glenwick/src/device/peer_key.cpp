#include "pq_glenwick/src/device/peer_key.h"

#include "common/secret.h"

namespace glenwick::device {

PeerKey::PeerKey(const handshakecert::PublicKey& key) {
  std::array<uint8_t, 32> v = key.bytes();
  v[31] &= 0x7f;
  // v >= p exactly when v is one of 2^255 - 19 .. 2^255 - 1: byte 0 at least
  // 0xed, bytes 1..30 all 0xff, byte 31 0x7f. Decided without branches.
  uint32_t all_ff = 1;
  for (size_t i = 1; i < 31; ++i) all_ff &= static_cast<uint32_t>(v[i] == 0xff);
  const uint32_t reduce =
      all_ff & static_cast<uint32_t>(v[31] == 0x7f) & static_cast<uint32_t>(v[0] >= 0xed);
  // v - p = v + 19 - 2^255: add 19, drop bit 255.
  std::array<uint8_t, 32> r{};
  uint32_t carry = 19;
  for (size_t i = 0; i < 32; ++i) {
    carry += v[i];
    r[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  r[31] &= 0x7f;
  const auto mask = static_cast<uint8_t>(0u - reduce);
  for (size_t i = 0; i < 32; ++i) {
    canonical_[i] = static_cast<uint8_t>((r[i] & mask) | (v[i] & static_cast<uint8_t>(~mask)));
  }
}

bool operator==(const PeerKey& a, const PeerKey& b) {
  return common::ct_equal(a.canonical_, b.canonical_);
}

size_t PeerKeyHash::operator()(const PeerKey& key) const {
  // FNV-1a over the canonical bytes; public keys are not secret, so the hash
  // may depend on them.
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : key.canonical()) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace glenwick::device
