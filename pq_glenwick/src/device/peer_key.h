#pragma once
// The key of the device's peer registry: a peer's X25519 public key compared as
// the field element it stands for (RFC 7748 section 5: the top bit of the last
// byte is ignored and values of p = 2^255 - 19 and above are read modulo p).
// Two texts of one public key therefore name one peer, so a peer cannot be
// registered twice, or looked up under a second spelling of its key.
//
// Immutable value; equality runs in constant time.

#include <array>
#include <cstddef>
#include <cstdint>

#include "pq_glenwick/src/handshakecert/public_key.h"

namespace glenwick::device {

class PeerKey {
 public:
  explicit PeerKey(const handshakecert::PublicKey& key);

  // The canonical 32 bytes: little-endian, below p, top bit clear.
  [[nodiscard]] const std::array<uint8_t, 32>& canonical() const { return canonical_; }

  friend bool operator==(const PeerKey& a, const PeerKey& b);

 private:
  std::array<uint8_t, 32> canonical_;
};

struct PeerKeyHash {
  size_t operator()(const PeerKey& key) const;
};

}  // namespace glenwick::device
